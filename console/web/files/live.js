// The live socket: events about the devices the page shows. It reconnects after a drop, and says
// again which devices it watches.

let socket = null;
let watched = [];
let listeners = new Set();
let retry = null;
let wanted = false;
let delay = 1000;  // grows while the socket cannot be opened (a session ended, the server away)

function send() {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ watch: watched.slice(0, 1000) }));
}

function connect() {
  if (!wanted || socket) return;
  const ws = new WebSocket(`wss://${location.host}/api/v1/live`);
  socket = ws;
  ws.addEventListener('open', () => { document.body.dataset.live = 'open'; delay = 1000; send(); });
  ws.addEventListener('message', (e) => {
    let event;
    try { event = JSON.parse(e.data); } catch (err) { return; }
    for (const l of listeners) l(event);
  });
  ws.addEventListener('close', () => {
    document.body.dataset.live = 'closed';
    if (socket === ws) socket = null;
    if (wanted && !retry) retry = setTimeout(() => { retry = null; connect(); }, delay);
    delay = Math.min(delay * 2, 60000);
  });
}

export function start() { wanted = true; connect(); }

export function stop() {
  wanted = false;
  if (socket) socket.close();
  socket = null;
}

// The devices shown now, and the one function that gets their events (a page replaces the last).
export function watch(ids, listener) {
  watched = ids.map(Number);
  listeners = new Set(listener ? [listener] : []);
  send();
}
