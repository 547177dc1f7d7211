// Browser mode's service worker. The service compiles it in and serves it as /sw.js with two
// constants in front: BUILD, the identity of the interface build it serves, and FILES, the
// paths of that build's files. One cache holds one build, named after it, so a page opened
// from the cache never mixes two builds; the sign-in pages and the API never touch the cache.
const CACHE = `lunaro-${BUILD}`
const ENTRY = '/index.html'
const KEPT = new Set(FILES)
const NETWORK_ONLY = /^\/(api|auth)(\/|$)/

self.addEventListener('install', (event) => {
  // 'reload': what the service serves now, never a copy the browser's HTTP cache kept.
  const requests = FILES.map((path) => new Request(path, { cache: 'reload' }))
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(requests)))
})

// A new build's worker waits until no page of the old build is open, so it takes over on
// the next start; then the old build's cache goes.
self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith('lunaro-') && n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  )
})

function kept(path) {
  return caches.match(path, { cacheName: CACHE }).then((answer) => answer ?? Response.error())
}

self.addEventListener('fetch', (event) => {
  const request = event.request
  if (request.method !== 'GET') return
  const url = new URL(request.url)
  if (url.origin !== self.location.origin || NETWORK_ONLY.test(url.pathname)) return
  if (request.mode === 'navigate') {
    // The network first, so a new build reaches the page at once; the kept entry document
    // only when the network fails, not when the service answers an error.
    event.respondWith(fetch(request).catch(() => kept(ENTRY)))
  } else if (KEPT.has(url.pathname)) {
    event.respondWith(caches.match(url.pathname, { cacheName: CACHE }).then((answer) => answer ?? fetch(request)))
  }
})
