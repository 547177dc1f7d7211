// The records endpoints, one transport call each. Failures pass through unchanged.
import { apiClient, type ApiResult, type WriteOptions } from './client'
import type { DoseChoice } from './diary'
import type { NewSleepRecord, SleepRecord, SleepRecordChanges, SleepSession, SyncResult, UserProfile } from './types'

let listing: { answer: Promise<ApiResult<SleepRecord[]>>; waiting: number } | null = null

/**
 * Loads that overlap share one request; each caller gets its own copy of the answer, so one
 * screen's changes never reach another. A load asked after a change starts afresh.
 */
export function listSleepRecords(): Promise<ApiResult<SleepRecord[]>> {
  if (!listing) {
    const shared = { answer: apiClient.get<SleepRecord[]>('/sleep'), waiting: 0 }
    const forget = () => {
      if (listing === shared) listing = null
    }
    shared.answer.then(forget, forget)
    listing = shared
  }
  const shared = listing
  shared.waiting++
  // The last caller served takes the parsed answer itself; the others copy it before then.
  return shared.answer.then((res) => (--shared.waiting === 0 ? res : { data: structuredClone(res.data) }))
}

/** Any change makes the next list load a request of its own. */
function changing<T>(request: Promise<T>): Promise<T> {
  listing = null
  return request
}

export function getSleepRecord(id: number): Promise<ApiResult<SleepRecord>> {
  return apiClient.get(`/sleep/${id}`)
}

export function createSleepRecord(fields: NewSleepRecord, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.post('/sleep', fields, options))
}

/**
 * Stamps the medication with this device's clock, or with `at`, the moment of the tap, when the
 * request is sent again later. With the diary, `dose` adds tonight's dose and its medication.
 */
export function takeMedicationNow(options?: WriteOptions & { at?: string; dose?: DoseChoice }): Promise<ApiResult> {
  const { at, dose, ...keyed } = options ?? {}
  const body = { medication_at: at ?? new Date().toISOString(), ...dose }
  return changing(apiClient.post('/sleep', body, options && keyed))
}

/** The service stamps the sleep time itself. */
export function startSleep(id: number, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.patch(`/sleep/${id}/sleep`, undefined, options))
}

/** The service stamps the wake time itself. */
export function finishSleep(id: number, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.patch(`/sleep/${id}/wake`, undefined, options))
}

export function addWakeEvent(id: number, wokeAt: string, notes?: string, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.post(`/sleep/${id}/wakes`, { woke_at: wokeAt, notes }, options))
}

export function updateSleepRecord(id: number, fields: SleepRecordChanges, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.patch(`/sleep/${id}`, fields, options))
}

export function updateSleepNotes(id: number, notes: string, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.patch(`/sleep/${id}`, { notes }, options))
}

export function deleteSleepRecord(id: number, options?: WriteOptions): Promise<ApiResult> {
  return changing(apiClient.delete(`/sleep/${id}`, options))
}

export function uploadDeviceSessions(sessions: SleepSession[], options?: WriteOptions): Promise<ApiResult<SyncResult>> {
  return changing(apiClient.post('/sleep/device-sessions', { sessions }, options))
}

/** Answers the profile itself, not the result object. */
export async function fetchMe(): Promise<UserProfile> {
  return (await apiClient.get<UserProfile>('/me')).data
}
