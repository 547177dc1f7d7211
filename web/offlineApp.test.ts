import { describe, expect, it, vi } from 'vitest'
import { registerOfflineApp } from './offlineApp'

function browser(worker: 'supported' | 'refused' | 'absent') {
  const register = vi.fn(() => (worker === 'refused' ? Promise.reject(new Error('SecurityError')) : Promise.resolve({})))
  const nav = (worker === 'absent' ? {} : { serviceWorker: { register } }) as unknown as Navigator
  const doc = document.implementation.createHTMLDocument('')
  return { register, nav, doc, manifests: () => [...doc.head.querySelectorAll('link[rel=manifest]')].map((l) => l.getAttribute('href')) }
}

describe('registerOfflineApp', () => {
  it('asks for neither the manifest nor the worker inside the host', async () => {
    const b = browser('supported')
    await registerOfflineApp({ inShell: true, navigator: b.nav, document: b.doc })
    expect(b.register).not.toHaveBeenCalled()
    expect(b.manifests()).toEqual([])
  })

  it('links the manifest and registers the worker for the whole origin in a browser', async () => {
    const b = browser('supported')
    await registerOfflineApp({ inShell: false, navigator: b.nav, document: b.doc })
    expect(b.manifests()).toEqual(['/manifest.webmanifest'])
    expect(b.register).toHaveBeenCalledExactlyOnceWith('/sw.js', { scope: '/' })
  })

  it.each(['refused', 'absent'] as const)('keeps the page working when the worker is %s', async (worker) => {
    const b = browser(worker)
    await expect(registerOfflineApp({ inShell: false, navigator: b.nav, document: b.doc })).resolves.toBeUndefined()
    expect(b.manifests()).toEqual(['/manifest.webmanifest'])
  })
})
