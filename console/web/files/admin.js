// The actions, alerts, audit log, users, API keys and own account pages.
import { h, fill, message, when, brief } from './dom.js';
import * as api from './api.js';
import * as live from './live.js';
import { session, can, current } from './state.js';

function table(id, headers, rows) {
  return h('table', { id, class: 'list' }, h('thead', {}, h('tr', {}, headers.map((t) => h('th', { text: t })))),
    h('tbody', {}, rows.length ? rows : h('tr', {}, h('td', { colspan: headers.length, class: 'muted', text: 'Nothing yet.' }))));
}

// Offset paging over a list route; draw(page) fills the body.
function pager(load) {
  const state = { offset: 0, limit: 100 };
  const info = h('span', { class: 'count' });
  const prev = h('button', { type: 'button', class: 'page', text: '‹ Previous', onclick: () => { state.offset = Math.max(0, state.offset - state.limit); load(); } });
  const next = h('button', { type: 'button', class: 'page', text: 'Next ›', onclick: () => { state.offset += state.limit; load(); } });
  const show = (total, n) => {
    info.textContent = total ? `${state.offset + 1}–${state.offset + n} of ${total}` : 'none';
    prev.disabled = state.offset === 0;
    next.disabled = state.offset + n >= total;
  };
  return { state, show, el: h('span', { class: 'pager' }, info, prev, next) };
}

export async function actionsPage(main, g) {
  const body = h('div');
  const note = h('div');
  const stateFilter = h('select', { id: 'actions-state', 'aria-label': 'State' },
    ['', 'queued', 'sent', 'answered', 'delivered', 'failed', 'timed_out', 'expired', 'cancelled'].map((s) => h('option', { value: s, text: s || 'any state' })));
  const pages = pager(load);
  async function load() {
    const page = await api.get('/actions' + api.query({ state: stateFilter.value, offset: pages.state.offset, limit: pages.state.limit }));
    if (!current(g)) return;
    pages.show(page.total, page.actions.length);
    fill(body, table('actions', ['Id', 'Device', 'Type', 'State', 'By', 'Created', 'Finished', 'Answer', ''],
      page.actions.map((a) => h('tr', { 'data-action': a.id },
        h('td', { text: a.id }), h('td', {}, h('a', { href: `#/devices/${a.device_id}`, text: a.device_name || a.device_id })),
        h('td', { text: a.type }), h('td', { class: `state ${a.state}`, text: a.state }), h('td', { text: a.created_by }),
        h('td', { text: when(a.created_at) }), h('td', { text: when(a.finished_at) }), h('td', { text: a.error || brief(a.answer) }),
        h('td', {}, can.operate() && (a.state === 'queued' || a.state === 'sent') ? h('button', { type: 'button', text: 'Cancel', onclick: async () => {
          try { await api.post(`/actions/${a.id}/cancel`); load(); } catch (err) { message(note, err.message); }
        } }) : null)))));
    live.watch([...new Set(page.actions.map((a) => a.device_id))], (e) => { if (e.type === 'action') load(); });
  }
  stateFilter.addEventListener('change', () => { pages.state.offset = 0; load(); });
  fill(main, h('h1', { text: 'Actions' }), h('div', { class: 'toolbar' }, stateFilter, pages.el), note, body);
  await load();
}

export async function alertsPage(main, g) {
  const body = h('div');
  const rulesBody = h('div', { id: 'rules' });
  const note = h('div', { id: 'rules-message' });
  const open = h('select', { id: 'alerts-open', 'aria-label': 'Open or closed' },
    [['true', 'open'], ['false', 'closed'], ['', 'open and closed']].map(([v, t]) => h('option', { value: v, text: t })));
  const pages = pager(load);
  async function load() {
    const page = await api.get('/alerts' + api.query({ open: open.value, offset: pages.state.offset, limit: pages.state.limit }));
    if (!current(g)) return;
    pages.show(page.total, page.alerts.length);
    fill(body, table('alerts', ['Rule', 'Device', 'Opened', 'Closed', 'Detail'], page.alerts.map((a) => h('tr', {},
      h('td', { text: a.rule_name }), h('td', {}, h('a', { href: `#/devices/${a.device_id}`, text: a.device_name || a.device_id })),
      h('td', { text: when(a.opened_at) }), h('td', { text: a.open ? 'open' : when(a.closed_at) }), h('td', { text: a.detail })))));
  }
  async function loadRules() {
    const rules = (await api.get('/alert-rules')).rules;
    const admin = can.administer();
    fill(rulesBody, table('rules-table', ['Name', 'Kind', 'Threshold', 'Count', 'Enabled', admin ? 'Webhook' : 'Has webhook', ''],
      rules.map((r) => h('tr', {}, h('td', { text: r.name }), h('td', { text: r.kind }), h('td', { text: r.threshold }), h('td', { text: r.count }),
        h('td', {}, admin ? h('input', { type: 'checkbox', checked: r.enabled, 'aria-label': 'enabled', onchange: async (e) => {
          try { await api.put(`/alert-rules/${r.id}`, { enabled: e.target.checked }); } catch (err) { message(note, err.message); loadRules(); }
        } }) : (r.enabled ? 'yes' : 'no')),
        h('td', { text: admin ? r.webhook : (r.has_webhook ? 'yes' : 'no') }),
        h('td', {}, admin ? h('button', { type: 'button', class: 'danger', text: 'Delete', onclick: async () => {
          try { await api.del(`/alert-rules/${r.id}`); loadRules(); } catch (err) { message(note, err.message); }
        } }) : null)))));
  }
  let form = null;
  if (can.administer()) {
    const name = h('input', { id: 'rule-name', placeholder: 'name', 'aria-label': 'Rule name' });
    const kind = h('select', { id: 'rule-kind', 'aria-label': 'Kind' }, ['offline', 'cpu', 'memory', 'disk_free', 'scan_findings', 'identity_mismatch'].map((k) => h('option', { value: k, text: k })));
    const threshold = h('input', { id: 'rule-threshold', type: 'number', placeholder: 'threshold', 'aria-label': 'Threshold' });
    const count = h('input', { id: 'rule-count', type: 'number', min: 1, placeholder: 'count', 'aria-label': 'Count' });
    const webhook = h('input', { id: 'rule-webhook', placeholder: 'https://… (optional)', 'aria-label': 'Webhook' });
    form = h('form', { class: 'toolbar', id: 'rule-form' }, name, kind, threshold, count, webhook, h('button', { type: 'submit', text: 'Add rule' }));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const rule = { name: name.value, kind: kind.value };
      if (threshold.value !== '') rule.threshold = Number(threshold.value);
      if (count.value !== '') rule.count = Number(count.value);
      if (webhook.value) rule.webhook = webhook.value;
      try { await api.post('/alert-rules', rule); message(note, 'Rule added', 'ok'); loadRules(); } catch (err) { message(note, err.message); }
    });
  }
  open.addEventListener('change', () => { pages.state.offset = 0; load(); });
  fill(main, h('h1', { text: 'Alerts' }), h('div', { class: 'toolbar' }, open, pages.el), body,
    h('h2', { text: 'Rules' }), form, note, rulesBody);
  await Promise.all([load(), loadRules()]);
}

export async function auditPage(main, g) {
  const body = h('div');
  const pages = pager(load);
  async function load() {
    const page = await api.get('/audit' + api.query({ offset: pages.state.offset, limit: pages.state.limit }));
    if (!current(g)) return;
    pages.show(page.total, page.entries.length);
    fill(body, table('audit', ['When', 'Who', 'What', 'Target', 'Detail'], page.entries.map((e) => h('tr', {},
      h('td', { text: when(e.at) }), h('td', { text: e.actor }), h('td', { text: e.action }), h('td', { text: e.target }), h('td', { text: brief(e.detail, 300) })))));
  }
  fill(main, h('h1', { text: 'Audit log' }), h('div', { class: 'toolbar' }, pages.el), body);
  await load();
}

const ROLES = ['viewer', 'operator', 'administrator', 'metrics'];

export async function usersPage(main, g) {
  const body = h('div');
  const note = h('div', { id: 'users-message' });
  const require2fa = h('input', { id: 'require-2fa', type: 'checkbox' });
  require2fa.addEventListener('change', async () => {
    try { await api.put('/settings', { require_second_factor: require2fa.checked }); message(note, 'Saved', 'ok'); }
    catch (err) { message(note, err.message); require2fa.checked = !require2fa.checked; }
  });
  async function load() {
    const [users, settings] = await Promise.all([api.get('/users'), api.get('/settings')]);
    if (!current(g)) return;
    require2fa.checked = settings.require_second_factor;
    fill(body, table('users', ['Name', 'Role', 'Second factor', 'Created', 'New password', ''], users.users.map((u) => {
      const role = h('select', { 'aria-label': `role of ${u.name}`, class: 'role' }, ROLES.map((r) => h('option', { value: r, text: r, selected: r === u.role })));
      role.addEventListener('change', async () => {
        try { await api.put(`/users/${u.id}`, { role: role.value }); message(note, `${u.name} is now ${role.value}`, 'ok'); }
        catch (err) { message(note, err.message); load(); }
      });
      const password = h('input', { type: 'password', placeholder: 'new password', autocomplete: 'new-password', 'aria-label': `new password for ${u.name}` });
      return h('tr', { 'data-user': u.name }, h('td', { text: u.name }), h('td', {}, role),
        h('td', {}, u.second_factor ? ['on ', h('button', { type: 'button', text: 'Turn off', onclick: async () => {
          try { await api.put(`/users/${u.id}`, { second_factor: false }); load(); } catch (err) { message(note, err.message); }
        } })] : 'off'),
        h('td', { text: when(u.created_at) }),
        h('td', {}, password, h('button', { type: 'button', text: 'Reset', onclick: async () => {
          try { await api.put(`/users/${u.id}`, { password: password.value }); password.value = ''; message(note, `Password of ${u.name} reset`, 'ok'); }
          catch (err) { message(note, err.message); }
        } })),
        h('td', {}, u.id !== session.me.id ? h('button', { type: 'button', class: 'danger', text: 'Remove', onclick: async () => {
          if (!confirm(`Remove the user ${u.name}?`)) return;
          try { await api.del(`/users/${u.id}`); load(); } catch (err) { message(note, err.message); }
        } }) : null));
    })));
  }
  const name = h('input', { id: 'new-user-name', placeholder: 'name', 'aria-label': 'New user name' });
  const password = h('input', { id: 'new-user-password', type: 'password', placeholder: 'password', autocomplete: 'new-password', 'aria-label': 'New user password' });
  const role = h('select', { id: 'new-user-role', 'aria-label': 'New user role' }, ROLES.map((r) => h('option', { value: r, text: r })));
  const form = h('form', { class: 'toolbar', id: 'new-user' }, name, password, role, h('button', { type: 'submit', text: 'Add user' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try { await api.post('/users', { name: name.value, password: password.value, role: role.value }); name.value = password.value = ''; load(); message(note, 'User added', 'ok'); }
    catch (err) { message(note, err.message); }
  });
  fill(main, h('h1', { text: 'Users' }), h('label', {}, require2fa, ' Require a second factor for every user'), form, note, body);
  await load();
}

export async function keysPage(main, g) {
  const body = h('div');
  const note = h('div', { id: 'keys-message' });
  const shown = h('div', { id: 'new-key' });
  async function load() {
    const keys = (await api.get('/api-keys')).keys;
    if (!current(g)) return;
    fill(body, table('keys', ['Name', 'User', 'Starts with', 'Created', 'State', ''], keys.map((k) => h('tr', {},
      h('td', { text: k.name }), h('td', { text: k.user }), h('td', { text: k.prefix }), h('td', { text: when(k.created_at) }),
      h('td', { text: k.revoked ? `revoked ${when(k.revoked_at)}` : 'active' }),
      h('td', {}, !k.revoked && can.operate() ? h('button', { type: 'button', class: 'danger', text: 'Revoke', onclick: async () => {
        try { await api.del(`/api-keys/${k.id}`); load(); } catch (err) { message(note, err.message); }
      } }) : null)))));
  }
  let form = null;
  if (can.operate()) {
    const name = h('input', { id: 'key-name', placeholder: 'name', 'aria-label': 'Key name' });
    form = h('form', { class: 'toolbar' }, name, h('button', { type: 'submit', text: 'Create key' }));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      try {
        const made = await api.post('/api-keys', { name: name.value });
        fill(shown, h('div', { class: 'ok' }, 'The key, shown this once only: ', h('code', { id: 'new-key-value', text: made.key })));
        name.value = '';
        load();
      } catch (err) { message(note, err.message); }
    });
  }
  fill(main, h('h1', { text: 'API keys' }), form, shown, note, body);
  await load();
}

export async function accountPage(main, g) {
  const me = session.me;
  const note = h('div', { id: 'account-message' });
  const totp = h('div', { id: 'totp' });
  function drawTotp() {
    if (me.second_factor) {
      const code = h('input', { id: 'totp-off-code', inputmode: 'numeric', maxlength: 6, 'aria-label': 'One-time code' });
      fill(totp, h('p', { text: 'The second factor is on.' }), me.require_second_factor ? null : h('div', { class: 'toolbar' }, code,
        h('button', { type: 'button', text: 'Turn it off', onclick: async () => {
          try { await api.del('/account/totp', { code: code.value.trim() }); me.second_factor = false; drawTotp(); } catch (err) { message(note, err.message); }
        } })));
      return;
    }
    fill(totp, me.must_enrol_second_factor ? h('p', { class: 'error', text: 'A second factor is required: set it up to go on.' }) : null,
      h('button', { id: 'totp-begin', type: 'button', text: 'Turn on one-time codes', onclick: async () => {
        try {
          const setup = await api.post('/account/totp');
          const code = h('input', { id: 'totp-code', inputmode: 'numeric', maxlength: 6, 'aria-label': 'One-time code' });
          fill(totp,
            h('p', { text: 'Scan the code with an authenticator app, or type the key, then give the code it shows.' }),
            h('img', { id: 'totp-qr', alt: 'QR code of the key', width: 220, height: 220, src: 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(setup.qr_svg) }),
            h('p', {}, 'Key: ', h('code', { id: 'totp-secret', text: setup.secret })),
            h('form', { class: 'toolbar', id: 'totp-confirm', onsubmit: async (e) => {
              e.preventDefault();
              try {
                await api.post('/account/totp/confirm', { code: code.value.trim() });
                me.second_factor = true;
                me.must_enrol_second_factor = false;
                message(note, 'One-time codes are on.', 'ok');
                drawTotp();
              } catch (err) { message(note, err.message); }
            } }, code, h('button', { type: 'submit', text: 'Confirm' })));
        } catch (err) { message(note, err.message); }
      } }));
  }
  const current_ = h('input', { id: 'pw-current', type: 'password', autocomplete: 'current-password', 'aria-label': 'Current password', placeholder: 'current password' });
  const next = h('input', { id: 'pw-new', type: 'password', autocomplete: 'new-password', 'aria-label': 'New password', placeholder: 'new password' });
  const pwForm = h('form', { class: 'toolbar', id: 'password-form' }, current_, next, h('button', { type: 'submit', text: 'Change password' }));
  pwForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    try { await api.put('/account/password', { current_password: current_.value, new_password: next.value }); message(note, 'Password changed', 'ok'); }
    catch (err) { message(note, err.message); }
  });
  fill(main, h('h1', { text: `Account: ${me.name}` }), h('p', { text: `Role: ${me.role}` }), note,
    h('h2', { text: 'One-time codes' }), totp, me.must_enrol_second_factor ? null : [h('h2', { text: 'Password' }), pwForm]);
  drawTotp();
}
