// The device list: filter, sort and paging by the server; rows changed in place by the live
// socket; many devices selected and acted on at once.
import { h, fill, message, when, percent, markPainted } from './dom.js';
import * as api from './api.js';
import * as live from './live.js';
import { can, current } from './state.js';

const PAGE = 100;
// The list's settings outlive a visit to a device.
const view = { q: '', online: '', admission: '', alerts: false, sort: 'name', order: 'asc', offset: 0 };

const COLUMNS = [
  ['name', 'Name', 'name'], ['online', 'State', 'online'], ['admission', 'Admission', null],
  ['last_seen', 'Last contact', 'last_seen'], ['os', 'Operating system', 'os'], ['processor', 'Processor', null],
  ['cpu', 'CPU', 'cpu'], ['memory', 'Memory', 'memory'], ['open_alerts', 'Open alerts', 'alerts'],
];

function stateText(d) { return d.online ? 'online' : 'offline'; }

function cell(field, d) {
  switch (field) {
    case 'name': return h('a', { href: `#/devices/${d.id}`, text: d.name || `device ${d.id}` });
    case 'online': return h('span', { class: `state ${stateText(d)}`, text: stateText(d) });
    case 'last_seen': return when(d.last_seen);
    case 'cpu': return percent(d.cpu);
    case 'memory': return percent(d.memory);
    // An admitted device with no key pinned is whoever says its name.
    case 'admission': return d.admission === 'admitted' && d.proven === false ? `${d.admission} (unproven)` : d.admission;
    default: return d[field] ?? '';
  }
}

export async function devicesPage(main, g) {
  const selected = new Set();
  const rows = new Map();  // id -> {device, tr}
  const status = h('div', { id: 'devices-status' });
  const tbody = h('tbody', { id: 'device-rows' });
  const count = h('span', { id: 'devices-count' });
  const note = document.getElementById('live-note');

  const search = h('input', { id: 'devices-q', type: 'search', placeholder: 'Name, address, system…', value: view.q, 'aria-label': 'Search' });
  const online = h('select', { id: 'devices-online', 'aria-label': 'State' },
    [['', 'any state'], ['true', 'online'], ['false', 'offline']].map(([v, t]) => h('option', { value: v, text: t, selected: view.online === v })));
  const admission = h('select', { id: 'devices-admission', 'aria-label': 'Admission' },
    [['', 'any admission'], ['pending', 'pending'], ['admitted', 'admitted']].map(([v, t]) => h('option', { value: v, text: t, selected: view.admission === v })));
  const alerts = h('input', { id: 'devices-alerts', type: 'checkbox', checked: view.alerts });
  const prev = h('button', { id: 'devices-prev', type: 'button', text: '‹ Previous' });
  const next = h('button', { id: 'devices-next', type: 'button', text: 'Next ›' });

  let timer = null;
  const reload = (resetOffset) => { if (resetOffset) view.offset = 0; load(); };
  search.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(() => { view.q = search.value.trim(); reload(true); }, 250); });
  online.addEventListener('change', () => { view.online = online.value; reload(true); });
  admission.addEventListener('change', () => { view.admission = admission.value; reload(true); });
  alerts.addEventListener('change', () => { view.alerts = alerts.checked; reload(true); });
  prev.addEventListener('click', () => { view.offset = Math.max(0, view.offset - PAGE); load(); });
  next.addEventListener('click', () => { view.offset += PAGE; load(); });

  const head = h('tr', {},
    can.operate() ? h('th', {}, h('input', { id: 'devices-all', type: 'checkbox', 'aria-label': 'select all shown', onchange: (e) => {
      for (const [id, r] of rows) {
        r.tr.querySelector('input.pick').checked = e.target.checked;
        if (e.target.checked) selected.add(id); else selected.delete(id);
      }
      bulkState();
    } })) : null,
    COLUMNS.map(([field, label, sort]) => h('th', {}, sort ? h('button', { type: 'button', class: 'sort', 'data-sort': sort,
      text: label + (view.sort === sort ? (view.order === 'asc' ? ' ▲' : ' ▼') : ''), onclick: () => {
        view.order = view.sort === sort && view.order === 'asc' ? 'desc' : 'asc';
        view.sort = sort;
        reload(true);
      } }) : label)));

  // What operators do with the selected devices.
  let bulk = null;
  const bulkCount = h('span', { id: 'bulk-count', text: 'none selected' });
  const bulkButtons = [];
  function bulkState() {
    bulkCount.textContent = selected.size ? `${selected.size} selected` : 'none selected';
    for (const b of bulkButtons) b.disabled = selected.size === 0;
  }
  if (can.operate()) {
    const types = (await api.get('/action-types')).types.filter((t) => t.params.length === 0);
    const type = h('select', { id: 'bulk-type', 'aria-label': 'Action' }, types.map((t) => h('option', { value: t.name, text: `${t.name} — ${t.summary}` })));
    const bulkMessage = h('span', { id: 'bulk-message' });
    const run = h('button', { id: 'bulk-run', type: 'button', text: 'Run action', onclick: async () => {
      try {
        const ids = await api.act([...selected], type.value);
        message(bulkMessage, `${ids.length} action(s) queued`, 'ok');
      } catch (err) { message(bulkMessage, err.message); }
    } });
    const admit = h('button', { id: 'bulk-admit', type: 'button', text: 'Admit', onclick: async () => {
      try {
        const r = await api.post('/devices/admit', { ids: [...selected] });
        message(bulkMessage, `${r.admitted.length} admitted`, 'ok');
        load();
      } catch (err) { message(bulkMessage, err.message); }
    } });
    bulkButtons.push(run, admit);
    let remove = null;
    if (can.administer()) {
      remove = h('button', { id: 'bulk-remove', type: 'button', class: 'danger', text: 'Remove', onclick: async () => {
        if (!confirm(`Remove ${selected.size} device(s)? Their history is deleted.`)) return;
        let removed = 0;
        for (const id of selected) { try { await api.del(`/devices/${id}`); removed++; } catch (err) { message(bulkMessage, err.message); } }
        message(bulkMessage, `${removed} removed`, 'ok');
        load();
      } });
      bulkButtons.push(remove);
    }
    bulk = h('div', { class: 'toolbar', id: 'bulk' }, bulkCount, type, run, admit, remove, bulkMessage);
  }

  fill(main,
    h('h1', { text: 'Devices' }),
    h('div', { class: 'toolbar' }, search, online, admission, h('label', {}, alerts, ' with open alerts'), count, prev, next),
    bulk, status,
    h('table', { id: 'devices', class: 'list' }, h('thead', {}, head), tbody));
  bulkState();

  function rowFor(d) {
    const tr = h('tr', { 'data-id': d.id, id: `device-${d.id}` },
      can.operate() ? h('td', {}, h('input', { type: 'checkbox', class: 'pick', 'aria-label': `select ${d.name}`, checked: selected.has(d.id), onchange: (e) => {
        if (e.target.checked) selected.add(d.id); else selected.delete(d.id);
        bulkState();
      } })) : null,
      COLUMNS.map(([field]) => h('td', { 'data-field': field }, cell(field, d))));
    return tr;
  }

  function update(id, changes) {
    const r = rows.get(id);
    if (!r) return;
    Object.assign(r.device, changes);
    for (const field of Object.keys(changes)) {
      const td = r.tr.querySelector(`td[data-field="${field}"]`);
      if (td) fill(td, cell(field, r.device));
    }
    r.tr.classList.add('changed');
    setTimeout(() => r.tr.classList.remove('changed'), 1500);
  }

  async function refreshOne(id) {
    try { update(id, await api.get(`/devices/${id}`)); } catch (err) { /* removed meanwhile */ }
  }

  function onEvent(e) {
    if (e.type === 'devices.changed') {
      fill(note, 'Devices not on this page changed. ', h('button', { type: 'button', text: 'Refresh the list', onclick: () => { note.hidden = true; load(); } }));
      note.hidden = false;
      return;
    }
    const id = Number(e.device);
    if (e.type === 'device.online') update(id, { online: true, last_seen: e.at });
    else if (e.type === 'device.offline') { update(id, { online: false }); refreshOne(id); }
    else if (e.type === 'device.admitted') update(id, { admission: 'admitted', proven: undefined });
    else if (e.type === 'device.removed') { const r = rows.get(id); if (r) r.tr.classList.add('removed'); }
    else if (e.type === 'report') {
      const changes = { last_seen: e.at };
      if (e.cpu !== undefined) changes.cpu = e.cpu;
      if (e.memory !== undefined) changes.memory = e.memory;
      update(id, changes);
      if (e.kind === 'system_info') refreshOne(id);
    } else if (e.type === 'alert.opened' || e.type === 'alert.closed') refreshOne(id);
  }

  async function load() {
    message(status, '');
    let page;
    try {
      page = await api.get('/devices' + api.query({ q: view.q, online: view.online, admission: view.admission,
        alerts: view.alerts ? 'true' : '', sort: view.sort, order: view.order, offset: view.offset, limit: PAGE }));
    } catch (err) {
      if (current(g)) message(status, err.message);
      return;
    }
    if (!current(g)) return;
    rows.clear();
    fill(tbody, page.devices.length ? page.devices.map((d) => { const tr = rowFor(d); rows.set(d.id, { device: d, tr }); return tr; })
      : h('tr', {}, h('td', { colspan: COLUMNS.length + 1, class: 'muted', text: 'No device matches.' })));
    const last = Math.min(page.total, view.offset + page.devices.length);
    count.textContent = page.total ? `${view.offset + 1}–${last} of ${page.total}` : '0 devices';
    prev.disabled = view.offset === 0;
    next.disabled = last >= page.total;
    live.watch([...rows.keys()], onEvent);
    document.body.dataset.page = 'devices';
    markPainted('devices-painted');
  }
  await load();
}
