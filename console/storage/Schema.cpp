/*
 * Builds the console's database in numbered steps, each entry holding the change that takes the
 * tables from one version to the next. Reports, samples, hourly samples, actions and alerts hang
 * on devices, and API keys and sessions hang on users; ON DELETE CASCADE removes them with their
 * parent row. Later steps build on what the earlier ones left, so entries cannot change places.
 * Times that have not come yet are stored as 0 rather than NULL: closed_at = 0 is an open alert
 * and revoked_at = 0 a key still in force.
 */
#include "Schema.h"

namespace console {

// Hands out a reference to one list that lives until the program ends, so a caller may hold on to
// it without copying. An entry's position is its meaning: index 0 brings version 0 to 1, and with
// three entries the newest version is 3.
const std::vector<Migration>& Migrations()
{
    // Built on the first call, once, even when several threads arrive together. The store's
    // upserts name some of these unique keys as conflict targets: devices.name, reports(device_id,
    // kind), samples_hourly(device_id, hour), users.name, settings.key and servers.id. Such a
    // statement fails if its key goes away. The partial index alerts_one_open lets a rule and
    // device have many closed alerts but one open one.
    static const std::vector<Migration> migrations = {
        // 1: devices, reports, samples, actions, alerts, audit, users, keys, sessions, settings.
        {R"SQL(
CREATE TABLE devices (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  admitted INTEGER NOT NULL DEFAULT 0,
  online INTEGER NOT NULL DEFAULT 0,
  holder TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  address TEXT NOT NULL DEFAULT '',
  os_name TEXT NOT NULL DEFAULT '',
  processor TEXT NOT NULL DEFAULT '',
  cpu REAL NOT NULL DEFAULT -1,
  memory REAL NOT NULL DEFAULT -1
);
CREATE INDEX devices_online ON devices(online, name);
CREATE INDEX devices_last_seen ON devices(last_seen);
CREATE INDEX devices_online_seen ON devices(online, last_seen);
CREATE TABLE reports (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (device_id, kind)
);
CREATE TABLE samples (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  cpu_avg REAL NOT NULL, cpu_peak REAL NOT NULL, mem_avg REAL NOT NULL, mem_peak REAL NOT NULL,
  cpu_now REAL NOT NULL, visible_mem INTEGER NOT NULL, available_mem INTEGER NOT NULL
);
CREATE INDEX samples_device_at ON samples(device_id, at);
CREATE INDEX samples_at ON samples(at);
CREATE TABLE samples_hourly (
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  hour INTEGER NOT NULL,
  n INTEGER NOT NULL,
  cpu_avg REAL NOT NULL, cpu_peak REAL NOT NULL, mem_avg REAL NOT NULL, mem_peak REAL NOT NULL,
  PRIMARY KEY (device_id, hour)
);
CREATE TABLE actions (
  id INTEGER PRIMARY KEY,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  params TEXT NOT NULL,
  state TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  sent_at INTEGER NOT NULL DEFAULT 0,
  finished_at INTEGER NOT NULL DEFAULT 0,
  answer TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  batch TEXT NOT NULL DEFAULT ''
);
CREATE INDEX actions_device_state ON actions(device_id, state, id);
CREATE INDEX actions_state ON actions(state, id);
CREATE INDEX actions_batch ON actions(batch);
CREATE TABLE alert_rules (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  threshold REAL NOT NULL,
  count INTEGER NOT NULL,
  webhook TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE alerts (
  id INTEGER PRIMARY KEY,
  rule_id INTEGER NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  opened_at INTEGER NOT NULL,
  closed_at INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX alerts_one_open ON alerts(rule_id, device_id) WHERE closed_at = 0;
CREATE INDEX alerts_device ON alerts(device_id, closed_at);
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE api_keys (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  prefix TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  second_factor INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL"},
        // 2: several servers: the lease of each, and notices too long to send inline.
        {R"SQL(
CREATE TABLE servers (
  id TEXT PRIMARY KEY,
  lease_until INTEGER NOT NULL
);
CREATE INDEX devices_holder ON devices(holder, online);
CREATE TABLE notices (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  body TEXT NOT NULL
);
)SQL"},
        // 3: the last one-time-code step each user used (kept where every server sees it). Builds
        // of migration 2 that were handed out for a while added it there, so it is added only
        // where it is missing.
        {"", {{"users", "totp_step", "INTEGER NOT NULL DEFAULT 0"}}},
    };
    // The third entry has empty SQL and works through its column record alone. Users that already
    // exist start with totp_step 0, so the first step above 0 is accepted for them.
    return migrations;
}

}  // namespace console
