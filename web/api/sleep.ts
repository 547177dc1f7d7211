// The records endpoints, one transport call each. Failures pass through unchanged.
import { apiClient, type ApiResult } from './client'
import type { NewSleepRecord, SleepRecord, SleepRecordChanges, SleepSession, SyncResult, UserProfile } from './types'

export function listSleepRecords(): Promise<ApiResult<SleepRecord[]>> {
  return apiClient.get('/sleep')
}

export function getSleepRecord(id: number): Promise<ApiResult<SleepRecord>> {
  return apiClient.get(`/sleep/${id}`)
}

export function createSleepRecord(fields: NewSleepRecord): Promise<ApiResult> {
  return apiClient.post('/sleep', fields)
}

/** Stamps the medication with this device's clock. */
export function takeMedicationNow(): Promise<ApiResult> {
  return apiClient.post('/sleep', { medication_at: new Date().toISOString() })
}

/** The service stamps the sleep time itself. */
export function startSleep(id: number): Promise<ApiResult> {
  return apiClient.patch(`/sleep/${id}/sleep`)
}

/** The service stamps the wake time itself. */
export function finishSleep(id: number): Promise<ApiResult> {
  return apiClient.patch(`/sleep/${id}/wake`)
}

export function addWakeEvent(id: number, wokeAt: string, notes?: string): Promise<ApiResult> {
  return apiClient.post(`/sleep/${id}/wakes`, { woke_at: wokeAt, notes })
}

export function updateSleepRecord(id: number, fields: SleepRecordChanges): Promise<ApiResult> {
  return apiClient.patch(`/sleep/${id}`, fields)
}

export function updateSleepNotes(id: number, notes: string): Promise<ApiResult> {
  return apiClient.patch(`/sleep/${id}`, { notes })
}

export function deleteSleepRecord(id: number): Promise<ApiResult> {
  return apiClient.delete(`/sleep/${id}`)
}

export function uploadDeviceSessions(sessions: SleepSession[]): Promise<ApiResult<SyncResult>> {
  return apiClient.post('/sleep/device-sessions', { sessions })
}

/** Answers the profile itself, not the result object. */
export async function fetchMe(): Promise<UserProfile> {
  return (await apiClient.get<UserProfile>('/me')).data
}
