// The kept writes as the screens show them: how many taps are not sent yet, which ones the
// service refused (and why), and the ways to change or drop those. `startOutbox` sends kept
// writes when there is a chance: at start, back online, back in the foreground, after sign-in.
import { computed, watch } from 'vue'
import { inShell } from '../api/client'
import { outbox, standInId, type Write } from '../api/mutations'
import type { Entry } from '../api/outbox'
import { currentUser, sendingUser } from '../api/user'
import { useAuth } from '../auth/useAuth'
import { formatDateTime } from '../format'
import { useMe } from './useMe'

export const PENDING_MARK = '待同步'
/** Shown while the screens stand on the nights kept on this device because the service is out of reach. */
export const OFFLINE_NOTE = '未连接，显示上次同步的记录'

const TAP_NAMES: Record<Write['kind'], string> = {
  medication: '吃药',
  sleep: '入睡',
  finish: '结束睡眠',
  'wake-event': '中途醒来',
  create: '手动补录',
  update: '修改记录',
  notes: '修改备注',
  delete: '删除记录',
  upload: '上传手表数据',
  import: '导入',
  'session-import': '导入手表数据',
}

/** Why the service refused a write, in the person's words. */
export function refusalText(status: number): string {
  if (status === 404) return '这条记录已不存在'
  if (status === 409) return '与已有记录冲突（超过 24 小时的夜晚请在编辑页填写时间）'
  if (status === 413) return '内容过大'
  if (status === 400 || status === 422) return '时间或内容不被接受（时间顺序有误或晚于现在）'
  return `服务拒绝了这次操作（${status}）`
}

/** The tap an entry records, e.g. "吃药 · 3月8日 23:05". */
export function tapText(e: Entry): string {
  return `${TAP_NAMES[e.write.kind]} · ${formatDateTime(new Date(e.tappedAt + e.offset))}`
}

/** The writes that carry a moment of their own, which the person may change. */
export function tapMoment(e: Entry): string | null {
  const w = e.write
  if (w.kind === 'medication') return w.at
  if (w.kind === 'wake-event') return w.woke_at
  if (w.kind === 'sleep' || w.kind === 'finish') return new Date(e.tappedAt + e.offset).toISOString()
  return null
}

/** The entry's write with its moment moved to `at` (ISO). */
function moved(e: Entry, at: string): { write: Write; tappedAt?: number } {
  const w = e.write
  if (w.kind === 'medication') return { write: { ...w, at } }
  if (w.kind === 'wake-event') return { write: { ...w, woke_at: at } }
  return { write: w, tappedAt: Date.parse(at) - e.offset }
}

export function useOutbox() {
  const mine = computed(() => {
    const user = currentUser()
    return outbox.entries.value.filter((e) => e.user === user)
  })
  const unsent = computed(() => mine.value.filter((e) => e.failed === undefined).length)
  const failed = computed(() => mine.value.filter((e) => e.failed !== undefined))
  const othersUnsent = computed(() => outbox.entries.value.length - mine.value.length)

  return {
    unsent,
    failed,
    othersUnsent,
    standInId,
    retry: (e: Entry) => outbox.retry(e.id),
    /** Sends a refused tap again at another moment (ISO). */
    retryAt: (e: Entry, at: string) => outbox.retry(e.id, moved(e, at)),
    discard: (e: Entry) => outbox.discard(e.id),
  }
}

let started = false

const FIRST_ASK_MS = 2000
const LAST_ASK_MS = 5 * 60 * 1000
let askTimer: ReturnType<typeof setTimeout> | undefined

/**
 * In a browser kept writes wait for the profile to name their user. One that could not be read
 * (the page opened offline) is asked for again, with back-off while it fails: the first request
 * after the network returns may still find it gone.
 */
function askForUser(wait = FIRST_ASK_MS): void {
  if (inShell || sendingUser() || outbox.entries.value.length === 0 || askTimer !== undefined) return
  void useMe()
    .confirm()
    .then(() => {
      if (sendingUser() || outbox.entries.value.length === 0 || askTimer !== undefined) return
      askTimer = setTimeout(() => {
        askTimer = undefined
        askForUser(Math.min(wait * 2, LAST_ASK_MS))
      }, wait)
    })
}

export function startOutbox(): void {
  if (started || typeof window === 'undefined') return
  started = true
  const flush = () => {
    clearTimeout(askTimer)
    askTimer = undefined
    askForUser()
    void outbox.flush()
  }
  window.addEventListener('online', flush)
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') flush()
  })
  // Another window of the same page changed the kept writes.
  window.addEventListener('storage', (e) => {
    if (e.key === 'lunaro-outbox') outbox.reload()
  })
  watch(useAuth().token, (token) => {
    if (token) flush()
  })
  // In a browser only the profile tells whose cookie this is; inside the host the token does.
  if (!inShell && outbox.entries.value.length > 0) void useMe().load()
  flush()
}
