// For tests of the watch sync: the in-shell flag they switch, and stand-ins for the transport
// and the bridge that `vi.mock` loads (its factories may only import, not close over imports).
import { vi } from 'vitest'

export const shell = { inShell: true }

export const clientModule = () => ({
  get inShell() {
    return shell.inShell
  },
})

export const bridgeModule = () => ({ invoke: vi.fn() })
export const sleepModule = () => ({ uploadDeviceSessions: vi.fn() })
