// Who the writes in the outbox belong to. Inside the host the bearer token names the user (its
// `sub`), readable offline; in a browser the cookie's user is known only from the profile, so
// entries are sent only once the profile has named the user in this page's life.
import { inShell } from './client'
import { getToken, tokenSubject } from './tokens'

export { tokenSubject }

const REMEMBERED = 'lunaro-user'
let confirmed = ''

function remembered(): string {
  try {
    return localStorage.getItem(REMEMBERED) ?? ''
  } catch {
    return ''
  }
}

/** Notes the user the service named in its profile answer. */
export function noteUser(username: string): void {
  if (!username) return
  confirmed = `user:${username}`
  try {
    localStorage.setItem(REMEMBERED, confirmed)
  } catch {
    // known for this page's life only
  }
}

/** The user a tap made now belongs to; empty while unknown. */
export function currentUser(): string {
  if (inShell) return tokenSubject(getToken()) || (getToken() ? remembered() : '')
  return confirmed || remembered()
}

/** The user whose kept entries may be sent now; empty while not known for sure. */
export function sendingUser(): string {
  if (inShell) return currentUser()
  return confirmed
}
