// Deployment settings, fixed by the build (vite.config.ts refuses to build without them).
// Vitest supplies stand-ins through its own env.

function setting(name: 'VITE_API_ORIGIN' | 'VITE_OIDC_ISSUER' | 'VITE_OIDC_CLIENT_ID'): string {
  const value = import.meta.env[name]
  if (!value) throw new Error(`${name} is not set for this build`)
  return value
}

/** The records service's origin: https, no trailing slash. */
export const apiOrigin = setting('VITE_API_ORIGIN')
/** The identity provider's issuer URL, with its trailing slash. */
export const oidcIssuer = setting('VITE_OIDC_ISSUER')
/** The public OAuth client registered for the device grant. */
export const oidcClientId = setting('VITE_OIDC_CLIENT_ID')
