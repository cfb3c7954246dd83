// Service worker: makes the app installable and opens its shell instantly, also offline.
// It never touches live data: API routes, streams and the terminal pass straight through.
const CACHE = 'vorby-shell-v4';
const PASS = [
  '/api/', '/x/', '/auth/', '/mesh', '/connect', '/healthz', '/sse', '/term', '/sessions', '/transcript', '/state',
  // The other answers that change over time: cached, they would freeze polls and listings.
  '/info', '/subagents', '/subtranscript', '/workflow', '/jsonl', '/cmdresult', '/capture', '/dirs',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.add('/')).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  if (url.pathname === '/sw.js' || PASS.some((p) => url.pathname.startsWith(p))) return;

  if (req.mode === 'navigate') {
    // Network first, so a new build shows at once; the cached shell when offline.
    event.respondWith(
      fetch(req)
        .then((res) => {
          if (res.ok) {
            const copy = res.clone();
            caches.open(CACHE).then((c) => c.put('/', copy));
          }
          return res;
        })
        .catch(() => caches.match('/').then((hit) => hit || Response.error())),
    );
    return;
  }

  // Everything else of this origin: cache first, then the network, keeping good answers.
  event.respondWith(
    caches.match(req).then(
      (hit) =>
        hit ||
        fetch(req).then((res) => {
          if (res.ok && res.type === 'basic') {
            const copy = res.clone();
            caches.open(CACHE).then((c) => c.put(req, copy));
          }
          return res;
        }),
    ),
  );
});
