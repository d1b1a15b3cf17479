// Building the page's elements. Every value is put in as text (textContent or an attribute),
// never parsed as markup: what agents send may hold anything.

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'value') el.value = value;
    else if (key === 'checked' || key === 'disabled' || key === 'selected') el[key] = Boolean(value);
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function fill(el, ...children) {
  return append(clear(el), children);
}

export function when(ms) {
  if (!ms) return '—';
  return new Date(ms).toLocaleString();
}

export function bytes(n) {
  const v = Number(n);
  if (!isFinite(v)) return String(n ?? '');
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0, x = v;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
  return (i ? x.toFixed(1) : String(x)) + ' ' + units[i];
}

export function percent(v) {
  return v === null || v === undefined || v === '' ? '—' : Number(v).toFixed(0) + ' %';
}

// A short text of any JSON value, for answers and details.
export function brief(value, max = 160) {
  if (value === null || value === undefined) return '';
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text.length > max ? text.slice(0, max) + '…' : text;
}

export function message(el, text, kind = 'error') {
  fill(el, text ? h('div', { class: kind, role: kind === 'error' ? 'alert' : 'status', text }) : null);
}

// A table of rows (objects) that sorts by a clicked column and filters by a text, both in the
// browser: for the lists a device sends (processes, startup applications, findings), which are
// short. columns: [{key, label, value(row) -> text or Node, sort(row) -> comparable}].
export function localTable(columns, rows, { filterLabel = 'Filter', empty = 'Nothing to show', id, select } = {}) {
  let sortKey = null, ascending = true, text = '';
  const selected = new Set();
  const tbody = h('tbody');
  const filter = h('input', { type: 'search', placeholder: filterLabel, 'aria-label': filterLabel, class: 'filter' });
  const head = h('tr', {}, select ? h('th', {}) : null, columns.map((c) => h('th', {},
    h('button', { type: 'button', class: 'sort', 'data-key': c.key, text: c.label, onclick: () => {
      ascending = sortKey === c.key ? !ascending : true;
      sortKey = c.key;
      draw();
    } }))));
  const cellText = (c, row) => {
    const v = c.value ? c.value(row) : row[c.key];
    return v instanceof Node ? v.textContent : String(v ?? '');
  };
  function draw() {
    const needle = text.toLowerCase();
    let shown = rows.filter((row) => !needle || columns.some((c) => cellText(c, row).toLowerCase().includes(needle)));
    if (sortKey) {
      const c = columns.find((x) => x.key === sortKey);
      const key = (row) => (c.sort ? c.sort(row) : cellText(c, row).toLowerCase());
      shown = shown.slice().sort((a, b) => {
        const x = key(a), y = key(b);
        const r = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
        return ascending ? r : -r;
      });
    }
    fill(tbody, shown.length ? shown.map((row) => h('tr', {},
      select ? h('td', {}, h('input', { type: 'checkbox', 'aria-label': 'select', checked: selected.has(row),
        onchange: (e) => { if (e.target.checked) selected.add(row); else selected.delete(row); } })) : null,
      columns.map((c) => {
        const v = c.value ? c.value(row) : row[c.key];
        return h('td', {}, v instanceof Node ? v : String(v ?? ''));
      }))) : h('tr', {}, h('td', { colspan: columns.length + (select ? 1 : 0), class: 'muted', text: empty })));
  }
  filter.addEventListener('input', () => { text = filter.value; draw(); });
  draw();
  const el = h('div', { class: 'local-table', id }, filter, h('table', {}, h('thead', {}, head), tbody));
  return { el, selected };
}

// A mark in the page's performance timeline once what was just put in the DOM has been painted
// (the frame after the change): what the benchmarks read.
export function markPainted(name) {
  requestAnimationFrame(() => setTimeout(() => performance.mark(name), 0));
}
