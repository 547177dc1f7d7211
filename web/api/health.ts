import { invoke } from './bridge'
import { inShell } from './client'
import { uploadSessions } from './mutations'
import type { SleepSession, SyncResult } from './types'

const DAY_MS = 24 * 60 * 60 * 1000

/** Why a watch sync stopped: an availability status, or "denied" for a refused permission. */
export class HealthConnectError extends Error {
  status: string

  constructor(status: string, message: string) {
    super(message)
    this.name = 'HealthConnectError'
    this.status = status
  }
}

const STATUS_TEXT: Record<string, string> = {
  available: 'Health Connect 可用',
  update_required: 'Health Connect 版本过低，请先在应用商店更新',
  unsupported: '本机没有 Health Connect（需 Android 9 及以上并安装该应用）',
  not_android: '手表数据同步只能在 Android 客户端进行',
}

/** The user-facing text of an availability status; undefined for a status we do not know. */
export function healthStatusMessage(status: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(STATUS_TEXT, status) ? STATUS_TEXT[status] : undefined
}

/** Outside the shell there is no plugin to ask, so the answer is always "not_android". */
export async function checkHealthAvailability(): Promise<string> {
  if (!inShell) return 'not_android'
  const answer = await invoke<{ status: string }>('plugin:health-connect|availability')
  return answer.status
}

export async function requestHealthPermissions(): Promise<boolean> {
  if (!inShell) return false
  const answer = await invoke<{ granted: boolean }>('plugin:health-connect|request_health_permissions')
  return answer.granted
}

/** Sessions of the last `days` days, exactly as the plugin answers them. */
export async function readRecentSleepSessions(days = 30): Promise<SleepSession[]> {
  if (!inShell) return []
  const now = Date.now()
  const answer = await invoke<{ sessions: SleepSession[] }>('plugin:health-connect|read_sleep_sessions', {
    start: new Date(now - days * DAY_MS).toISOString(),
    end: new Date(now).toISOString(),
  })
  return answer.sessions
}

/**
 * Reads the watch's recent sleep and uploads it in one request.
 * Plugin rejections and transport errors pass through unchanged; nothing is retried here.
 */
export async function syncWatchSleep(days = 30): Promise<SyncResult> {
  const status = await checkHealthAvailability()
  if (status !== 'available') {
    throw new HealthConnectError(status, healthStatusMessage(status) ?? '')
  }
  if ((await requestHealthPermissions()) !== true) {
    throw new HealthConnectError('denied', '未获得读取睡眠数据的授权')
  }
  const sessions = await readRecentSleepSessions(days)
  if (sessions.length === 0) {
    return { received: 0, upserted: 0, skipped: 0, linked: 0 }
  }
  const res = await uploadSessions(sessions)
  return res.data as SyncResult
}
