import 'fake-indexeddb/auto'
import { beforeEach } from 'vitest'

// Dates in tests are read in one fixed zone (UTC+8, no daylight saving).
process.env.TZ = 'Asia/Shanghai'

// Kept writes live in storage: every test starts with none (where there is storage).
beforeEach(() => {
  if (typeof localStorage !== 'undefined') localStorage.clear()
})
