// One device: its summary, system information, utilization graph, processes and startup
// applications, drives, scan and fix, remote desktop, and its actions and alerts. Sections that a
// report feeds are drawn again when the live socket says a new report of that kind arrived.
import { h, fill, message, when, percent, bytes, brief, localTable, markPainted } from './dom.js';
import * as api from './api.js';
import * as live from './live.js';
import { can, current } from './state.js';

const RANGES = [['1h', 3600e3], ['24h', 86400e3], ['7d', 7 * 86400e3], ['30d', 30 * 86400e3]];
let chart = null;

function section(id, title, ...children) {
  return h('section', { id, class: 'card' }, h('h2', { text: title }), ...children);
}

// Columns for a list a device sent: every key that its rows have, in the order first seen.
function columnsOf(rows, preferred = []) {
  const keys = [];
  for (const k of preferred) if (rows.some((r) => k in r)) keys.push(k);
  for (const r of rows) for (const k of Object.keys(r)) if (!keys.includes(k)) keys.push(k);
  return keys.map((k) => ({ key: k, label: k, value: (r) => (typeof r[k] === 'object' ? brief(r[k]) : r[k]),
    sort: (r) => (r[k] !== '' && isFinite(Number(r[k])) ? Number(r[k]) : String(r[k] ?? '').toLowerCase()) }));
}

export async function devicePage(main, g, idText, rangeName) {
  const id = Number(idText);
  let device = await api.get(`/devices/${id}`);
  if (!current(g)) return;
  document.body.dataset.page = 'device';
  const operate = can.operate();

  const summary = h('dl', { id: 'device-summary', class: 'facts' });
  const headerButtons = h('span', { class: 'buttons' });
  const actionNote = h('div', { id: 'device-message' });

  // A request to the device: an action, with what happened to it shown at the top.
  async function ask(type, params = {}) {
    try {
      const [actionId] = await api.act([id], type, params);
      message(actionNote, `${type}: action ${actionId} queued`, 'ok');
      loadActions();
      return actionId;
    } catch (err) {
      message(actionNote, `${type}: ${err.message}`);
      return null;
    }
  }
  const askButton = (label, type, params, extra = {}) => operate
    ? h('button', { type: 'button', text: label, onclick: () => ask(type, typeof params === 'function' ? params() : params), ...extra }) : null;

  function drawSummary() {
    const facts = [['State', device.online ? 'online' : 'offline'], ['Admission', device.admission], ['Address', device.address],
      ['Operating system', device.os], ['Processor', device.processor], ['CPU now', percent(device.cpu)],
      ['Memory now', percent(device.memory)], ['Open alerts', device.open_alerts], ['First seen', when(device.first_seen)],
      ['Last contact', when(device.last_seen)],
      ['Identity', device.proven ? 'key pinned' : 'unproven (no key pinned)'],
      ['Pinned key (SHA-256)', device.fingerprint || 'none'],
      ['Key last offered', device.offered_fingerprint && device.offered_fingerprint !== device.fingerprint
        ? device.offered_fingerprint : '']];
    fill(summary, facts.map(([k, v]) => [h('dt', { text: k }), h('dd', { 'data-fact': k, text: v ?? '' })]));
    fill(headerButtons,
      operate && device.admission === 'pending' ? h('button', { id: 'device-admit', type: 'button', text: 'Admit', onclick: async () => {
        try { device = await api.post(`/devices/${id}/admit`); drawSummary(); } catch (err) { message(actionNote, err.message); }
      } }) : null,
      can.administer() && device.admission === 'admitted' ? h('button', { id: 'device-reset-identity', type: 'button', text: 'Reset identity', onclick: async () => {
        if (!confirm('Reset this device\'s identity? It goes back to pending, and admitting it again pins the key its next connection offers (a reinstalled machine).')) return;
        try { device = await api.post(`/devices/${id}/reset-identity`); drawSummary(); } catch (err) { message(actionNote, err.message); }
      } }) : null,
      can.administer() ? h('button', { id: 'device-remove', type: 'button', class: 'danger', text: 'Remove', onclick: async () => {
        if (!confirm('Remove this device? Its history is deleted.')) return;
        try { await api.del(`/devices/${id}`); location.hash = '#/devices'; } catch (err) { message(actionNote, err.message); }
      } }) : null);
  }

  // --- reports ---------------------------------------------------------------------------------
  const latest = async (kind) => (await api.get(`/devices/${id}/reports?kind=${encodeURIComponent(kind)}`)).reports;
  const received = (r) => h('p', { class: 'muted', text: r ? `Received ${when(r.received_at)}` : 'Not received yet.' });

  const sysBody = h('div', { id: 'sysinfo-body' });
  async function loadSysInfo() {
    const [r] = await latest('system_info');
    const body = r && r.body && typeof r.body === 'object' ? r.body : {};
    const skip = new Set(['PacketType']);
    fill(sysBody, received(r), h('dl', { class: 'facts' },
      Object.entries(body).filter(([k]) => !skip.has(k)).map(([k, v]) => [h('dt', { text: k }), h('dd', { text: brief(v, 400) })])));
  }

  function listSection(kind, key, preferred, bodyId) {
    const body = h('div', { id: bodyId });
    async function load() {
      const [r] = await latest(kind);
      const rows = r && r.body && Array.isArray(r.body[key]) ? r.body[key].filter((x) => x && typeof x === 'object') : [];
      fill(body, received(r), rows.length ? localTable(columnsOf(rows, preferred), rows, { id: `${bodyId}-table` }).el : null);
    }
    return { body, load };
  }
  const processes = listSection('process_list', 'ProcessList', ['processName', 'companyName', 'commandLine', 'processorTime'], 'processes-body');
  const startup = listSection('startup_applications', 'ProcessList', ['ProcessName', 'CompanyName', 'ProcessDescription', 'Command'], 'startup-body');

  const drivesBody = h('div', { id: 'drives-body' });
  async function loadDrives() {
    const [r] = await latest('drive_list');
    const results = await latest('defrag_completed/');
    const rows = r && r.body && Array.isArray(r.body.DriveList) ? r.body.DriveList : [];
    const columns = [
      { key: 'VolumeName', label: 'Drive' },
      { key: 'Capacity', label: 'Size', value: (d) => bytes(d.Capacity), sort: (d) => Number(d.Capacity) },
      { key: 'Free', label: 'Free', value: (d) => `${bytes(d.Free)} (${d.PercentFree ?? '?'} %)`, sort: (d) => Number(d.Free) },
      { key: 'Fragmentation', label: 'Fragmentation', value: (d) => (isFinite(Number(d.Fragmentation)) && d.Fragmentation !== '' ? `${d.Fragmentation} %` : d.Fragmentation) },
    ];
    if (operate) columns.push({ key: 'do', label: '', value: (d) => h('span', { class: 'buttons' },
      askButton('Analyse', 'defrag_analysis', { drive: String(d.VolumeName || '').slice(0, 2) }, { class: 'analyse' }),
      askButton('Defragment', 'defrag', { drive: String(d.VolumeName || '').slice(0, 2) }, { class: 'defrag' })) });
    fill(drivesBody, received(r), rows.length ? localTable(columns, rows, { id: 'drives-table' }).el : null,
      results.length ? h('div', { id: 'defrag-results' }, h('h3', { text: 'Defragmentation results' }),
        results.map((x) => h('p', { text: `${when(x.received_at)}: ${brief(x.body, 400)}` }))) : null);
  }

  // --- scan and fix ----------------------------------------------------------------------------
  const scanBody = h('div', { id: 'scan-body' });
  async function loadScan() {
    const [started] = await latest('scan_started');
    const [ended] = await latest('scan_end');
    const engines = await latest('scan/');
    const fixes = await latest('fix/');
    const picks = [];
    const parts = engines.sort((a, b) => a.kind.localeCompare(b.kind)).map((r) => {
      const engine = r.kind.slice(5);
      const problems = r.body && Array.isArray(r.body.Problems) ? r.body.Problems.filter((p) => p && typeof p === 'object') : [];
      const table = problems.length ? localTable(columnsOf(problems), problems, { select: operate }) : null;
      if (table) picks.push({ engine, selected: table.selected });
      return h('div', { class: 'engine', 'data-engine': engine },
        h('h3', { text: `${engine}: ${r.body && r.body.ProblemCount !== undefined ? r.body.ProblemCount : problems.length} finding(s)` }),
        table ? table.el : h('p', { class: 'muted', text: 'Nothing found.' }));
    });
    const fixButton = operate && picks.length ? h('button', { id: 'fix-selected', type: 'button', text: 'Fix selected', onclick: async () => {
      let n = 0;
      for (const { engine, selected } of picks) {
        for (const problem of selected) {
          const textOnly = Object.fromEntries(Object.entries(problem).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
          if (await ask('fix_start', { engine, problem: textOnly })) n++;
        }
      }
      if (!n) message(actionNote, 'Choose findings to fix first.');
    } }) : null;
    const state = ended && (!started || ended.received_at >= started.received_at) ? `Last scan ended ${when(ended.received_at)}`
      : started ? `Scan running since ${when(started.received_at)}` : 'No scan yet.';
    fill(scanBody, h('p', { id: 'scan-state', text: state }), parts, fixButton,
      fixes.length ? h('div', { id: 'fix-results' }, h('h3', { text: 'Fix results' }),
        fixes.map((f) => h('p', { class: 'fix-result', text: `${f.kind.slice(4)} — ${when(f.received_at)}: ${brief(f.body && (f.body.Result ?? f.body), 300)}` }))) : null);
  }

  // --- remote desktop --------------------------------------------------------------------------
  const rdBody = h('div', { id: 'rd-body' });
  const rdUser = h('input', { id: 'rd-user', placeholder: 'user', 'aria-label': 'Remote desktop user' });
  const rdPort = h('input', { id: 'rd-port', type: 'number', min: 1, max: 65535, value: 5900, 'aria-label': 'Remote desktop port' });
  async function loadRemote() {
    const [r] = await latest('remote_desktop');
    const acts = (await api.get(`/actions?device=${id}&limit=50`)).actions.filter((a) => a.type.startsWith('remote_desktop'));
    const last = acts[0];
    fill(rdBody, h('p', { id: 'rd-state', text: last ? `${last.type} ${last.state}${last.error ? ': ' + last.error : ''}` : 'Not started.' }),
      r ? h('p', { class: 'muted', text: `Agent said (${when(r.received_at)}): ${brief(r.body, 300)}` }) : null);
  }

  // --- graph -----------------------------------------------------------------------------------
  const canvas = h('canvas', { id: 'utilization-chart', width: 900, height: 260 });
  const graphNote = h('p', { id: 'utilization-note', class: 'muted' });
  let range = RANGES.find((r) => r[0] === rangeName) || RANGES[1];
  const rangeButtons = RANGES.map((r) => h('button', { type: 'button', class: 'range', 'data-range': r[0], text: r[0], onclick: () => { range = r; loadGraph(); } }));
  async function loadGraph() {
    for (const b of rangeButtons) b.classList.toggle('active', b.dataset.range === range[0]);
    const to = Date.now();
    const series = await api.get(`/devices/${id}/utilization?from=${Math.floor(to - range[1])}&to=${to}&points=300`);
    if (!current(g)) return;
    const pts = series.points;
    const label = (t) => (range[1] > 86400e3 ? new Date(t).toLocaleDateString() + ' ' : '') + new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    const radius = pts.length < 60 ? 2 : 0;  // a few samples show as dots, many as a line
    const data = {
      labels: pts.map((p) => label(p.at)),
      datasets: [
        { label: 'CPU average %', data: pts.map((p) => p.cpu_average), borderColor: '#1f6feb', pointRadius: radius, borderWidth: 1.5 },
        { label: 'CPU peak %', data: pts.map((p) => p.cpu_peak), borderColor: '#9ab8f0', pointRadius: radius, borderWidth: 1 },
        { label: 'Memory average %', data: pts.map((p) => p.memory_average), borderColor: '#d4622a', pointRadius: radius, borderWidth: 1.5 },
        { label: 'Memory peak %', data: pts.map((p) => p.memory_peak), borderColor: '#f0b99a', pointRadius: radius, borderWidth: 1 },
      ],
    };
    graphNote.textContent = pts.length ? `${pts.length} points over ${range[0]}` : `No samples in the last ${range[0]}.`;
    if (typeof window.Chart !== 'function') { graphNote.textContent = 'The chart library did not load.'; return; }
    if (chart) chart.destroy();
    chart = new window.Chart(canvas, {
      type: 'line', data,
      options: { animation: false, responsive: false, parsing: true, normalized: true, spanGaps: true,
        scales: { y: { min: 0, max: 100 }, x: { ticks: { maxTicksLimit: 8 } } },
        plugins: { legend: { position: 'bottom' } } },
    });
    canvas.dataset.points = String(pts.length);
    canvas.dataset.range = range[0];
  }

  // --- actions and alerts of this device -------------------------------------------------------
  const actionsBody = h('div', { id: 'device-actions' });
  async function loadActions() {
    const list = (await api.get(`/actions?device=${id}&limit=20`)).actions;
    if (!current(g)) return;
    fill(actionsBody, list.length ? h('table', { class: 'list' },
      h('thead', {}, h('tr', {}, ['Id', 'Type', 'State', 'By', 'Created', 'Answer'].map((t) => h('th', { text: t })))),
      h('tbody', {}, list.map((a) => h('tr', { 'data-action': a.id, 'data-state': a.state },
        h('td', { text: a.id }), h('td', { text: a.type }), h('td', { class: `state ${a.state}`, text: a.state }),
        h('td', { text: a.created_by }), h('td', { text: when(a.created_at) }), h('td', { text: a.error || brief(a.answer) })))))
      : h('p', { class: 'muted', text: 'No actions yet.' }));
  }
  const alertsBody = h('div', { id: 'device-alerts' });
  async function loadAlerts() {
    const list = (await api.get(`/alerts?device=${id}&limit=20`)).alerts;
    fill(alertsBody, list.length ? h('ul', {}, list.map((a) => h('li', { text: `${a.open ? 'OPEN' : 'closed'} ${a.rule_name}: ${a.detail} (${when(a.opened_at)})` })))
      : h('p', { class: 'muted', text: 'No alerts.' }));
  }

  fill(main,
    h('p', {}, h('a', { href: '#/devices', text: '‹ All devices' })),
    h('h1', { id: 'device-name' }, device.name || `device ${id}`, ' ', headerButtons),
    actionNote,
    section('summary', 'Summary', summary),
    section('utilization', 'Utilization', h('div', { class: 'toolbar' }, rangeButtons,
      askButton('Ask for the figures now', 'utilization', {}, { id: 'ask-utilization' })), canvas, graphNote),
    section('sysinfo', 'System information', operate ? h('div', { class: 'toolbar' }, askButton('Ask for system information', 'system_info', {}, { id: 'ask-sysinfo' })) : null, sysBody),
    section('processes', 'Processes', operate ? h('div', { class: 'toolbar' }, askButton('Ask for the process list', 'process_list', {}, { id: 'ask-processes' })) : null, processes.body),
    section('startup', 'Startup applications', operate ? h('div', { class: 'toolbar' }, askButton('Ask for startup applications', 'startup_applications', {}, { id: 'ask-startup' })) : null, startup.body),
    section('drives', 'Drives', operate ? h('div', { class: 'toolbar' }, askButton('Ask for the drives', 'drive_list', {}, { id: 'ask-drives' })) : null, drivesBody),
    section('scan', 'Scan and fix', operate ? h('div', { class: 'toolbar' }, askButton('Start a scan', 'scan_start', {}, { id: 'scan-start' }), askButton('Stop', 'scan_stop', {}, { id: 'scan-stop' })) : null, scanBody),
    section('remote', 'Remote desktop', operate ? h('div', { class: 'toolbar' }, rdUser, rdPort,
      askButton('Start', 'remote_desktop_start', () => ({ user: rdUser.value, port: rdPort.value }), { id: 'rd-start' }),
      askButton('Stop', 'remote_desktop_stop', {}, { id: 'rd-stop' })) : null, rdBody),
    section('actions', 'Actions', actionsBody),
    section('alerts', 'Alerts', alertsBody));
  drawSummary();

  // The graph first: it is what an administrator opens the page for.
  await loadGraph();
  markPainted('device-graph-painted');
  await Promise.all([loadSysInfo(), processes.load(), startup.load(), loadDrives(), loadScan(), loadRemote(), loadActions(), loadAlerts()]);
  if (!current(g)) return;
  markPainted('device-complete');

  const pending = new Map();
  const soon = (key, f) => {  // many events in a burst: one reload
    if (pending.has(key)) return;
    pending.set(key, setTimeout(() => { pending.delete(key); if (current(g)) f().catch(() => {}); }, 300));
  };
  live.watch([id], (e) => {
    if (Number(e.device) !== id) return;
    if (e.type === 'device.online' || e.type === 'device.offline') { device.online = e.type === 'device.online'; device.last_seen = e.at; drawSummary(); }
    else if (e.type === 'device.admitted' || e.type === 'device.identity_reset') soon('device', async () => { device = await api.get(`/devices/${id}`); drawSummary(); });
    else if (e.type === 'action') { soon('actions', loadActions); if (e.action.startsWith('remote_desktop')) soon('remote', loadRemote); }
    else if (e.type === 'alert.opened' || e.type === 'alert.closed') soon('alerts', loadAlerts);
    else if (e.type === 'report') {
      const k = e.kind || '';
      if (k === 'utilization') {
        if (e.cpu !== undefined) device.cpu = e.cpu;
        if (e.memory !== undefined) device.memory = e.memory;
        device.last_seen = e.at;
        drawSummary();
        soon('graph', loadGraph);
      } else if (k === 'system_info') soon('sysinfo', async () => { await loadSysInfo(); device = await api.get(`/devices/${id}`); drawSummary(); });
      else if (k === 'process_list') soon('processes', processes.load);
      else if (k === 'startup_applications') soon('startup', startup.load);
      else if (k === 'drive_list' || k.startsWith('defrag_completed/')) soon('drives', loadDrives);
      else if (k.startsWith('scan') || k.startsWith('fix/')) soon('scan', loadScan);
      else if (k === 'remote_desktop') soon('remote', loadRemote);
    }
  });
}
