// Browser mode installs as an app and opens without the network: the service serves the
// manifest and the worker beside the interface build. Inside the host the assets are compiled
// in and nothing is fetched, so neither is asked for there.
import { inShell } from './api/client'

export const MANIFEST_PATH = '/manifest.webmanifest'
export const WORKER_PATH = '/sw.js'

export interface OfflineAppEnv {
  inShell: boolean
  navigator: Navigator
  document: Document
}

/** Links the manifest and registers the worker, in a browser only; never rejects. */
export async function registerOfflineApp(env: OfflineAppEnv = { inShell, navigator, document }): Promise<void> {
  if (env.inShell) return
  const link = env.document.createElement('link')
  link.rel = 'manifest'
  link.href = MANIFEST_PATH
  env.document.head.append(link)
  // Missing outside a secure context; the page then simply needs the network.
  if (!('serviceWorker' in env.navigator)) return
  try {
    await env.navigator.serviceWorker.register(WORKER_PATH, { scope: '/' })
  } catch {
    // Online the page works without the worker; a refusal has nothing to show.
  }
}
