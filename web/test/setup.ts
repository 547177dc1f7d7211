// Dates in tests are read in one fixed zone (UTC+8, no daylight saving).
process.env.TZ = 'Asia/Shanghai'
