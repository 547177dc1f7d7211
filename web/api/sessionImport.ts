// Sessions read from another program's export: a dry run for the preview, then one commit
// of the whole file. Failures pass through unchanged.
import { apiClient, type ApiResult, type WriteOptions } from './client'
import type { SleepSession } from './types'

/** What the file adds; received = already + linked + outside. */
export interface ImportCounts {
  received: number
  /** Add nothing: imported before, another writer's record of a stored sleep, or a repeat. */
  already: number
  /** New, and attached to a night kept by hand. */
  linked: number
  /** New, in no night's window: kept, but no night is made for them. */
  outside: number
  dry_run: boolean
}

/** The route's own limits: one request carries a whole file. */
export const IMPORT_MAX_SESSIONS = 20_000
export const IMPORT_MAX_BYTES = 32 * 1024 * 1024

export function previewSessionImport(sessions: SleepSession[]): Promise<ApiResult<ImportCounts>> {
  return apiClient.post('/sleep/device-sessions/import?dry_run=1', { sessions })
}

/** Use `importSessions` of the mutations, the one way a write reaches the service. */
export function commitSessionImport(sessions: SleepSession[], options?: WriteOptions): Promise<ApiResult<ImportCounts>> {
  return apiClient.post('/sleep/device-sessions/import', { sessions }, options)
}
