// How far the service's clock is from this device's, as last read from a `Date` header; kept in
// storage so that taps made offline after a restart are corrected too.

const KEY = 'lunaro-clock-offset'
// The header counts whole seconds and the answer took its time: a smaller difference is noise.
const NOISE_MS = 2000

let offset = read()

function read(): number {
  try {
    const n = Number(localStorage.getItem(KEY))
    return Number.isFinite(n) ? n : 0
  } catch {
    return 0
  }
}

/** Notes a `Date` header of an answer to a request sent at `sentAt` and received at `receivedAt` (device ms). */
export function noteServerDate(header: string | null | undefined, sentAt: number, receivedAt: number): void {
  if (!header) return
  const server = Date.parse(header)
  if (Number.isNaN(server)) return
  // The header truncates to the second: the service's moment lies half a second later on average,
  // in the middle of the round trip.
  const measured = server + 500 - (sentAt + receivedAt) / 2
  offset = Math.abs(measured) < NOISE_MS ? 0 : Math.round(measured)
  try {
    localStorage.setItem(KEY, String(offset))
  } catch {
    // an offset that is not kept is measured again by the next answer
  }
}

/** The service's time for a moment of this device's clock (ms). */
export function serviceTime(deviceMs: number): number {
  return deviceMs + offset
}

/** For tests: forget the measured offset. */
export function resetClock(): void {
  offset = 0
}
