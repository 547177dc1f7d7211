// A month of nights as the service would answer them, newest first, built around "now".
// Every third night is linked to a watch session; one of those was closed by the watch alone.

const MIN = 60_000

// Small deterministic variation, so the pictures are comparable from run to run.
function jitter(seed, span) {
  const x = Math.sin(seed * 9301 + 49297) * 233280
  return Math.floor((x - Math.floor(x)) * span)
}

const iso = (ms) => new Date(ms).toISOString()

function stages(seed, asleep) {
  const deep = 60 + jitter(seed + 1, 50)
  const rem = 70 + jitter(seed + 2, 40)
  return { deep, rem, light: asleep - deep - rem, awake: 8 + jitter(seed + 3, 25) }
}

function pastNight(daysAgo, today) {
  const id = 70 - daysAgo
  const med = new Date(today)
  med.setDate(med.getDate() - daysAgo)
  med.setHours(22, 5 + jitter(daysAgo, 70), 0, 0)
  const medMs = med.getTime()
  const latency = 15 + jitter(daysAgo + 40, 55)
  const sleepMs = medMs + latency * MIN
  const duration = 330 + jitter(daysAgo + 80, 160)
  const wakeMs = sleepMs + duration * MIN
  const watched = daysAgo % 3 === 1
  const closedByWatch = daysAgo === 4
  const r = {
    id,
    medication_at: iso(medMs),
    sleep_at: closedByWatch ? null : iso(sleepMs),
    wake_at: closedByWatch ? null : iso(wakeMs),
    notes: daysAgo % 5 === 2 ? '睡前喝了一杯热牛奶，读了二十页书。' : daysAgo === 6 ? '' : null,
    wake_events:
      daysAgo % 4 === 3
        ? [{ id: id * 10, woke_at: iso(sleepMs + 150 * MIN), notes: daysAgo === 3 ? '口渴，起来喝水' : '' }]
        : [],
    device_session: null,
    sleep_duration_minutes: closedByWatch ? null : duration,
    effective_sleep_at: closedByWatch ? null : iso(sleepMs),
    effective_duration_minutes: closedByWatch ? null : duration,
    effective_latency_minutes: closedByWatch ? null : latency,
    effective_source: 'manual',
  }
  if (watched) {
    const start = sleepMs - 12 * MIN
    const inBed = duration + 25
    const st = daysAgo === 10 ? {} : stages(daysAgo, duration - 20)
    const asleep = daysAgo === 10 ? duration - 12 : st.deep + st.rem + st.light
    r.device_session = {
      start_at: iso(start),
      end_at: iso(start + inBed * MIN),
      duration_minutes: inBed,
      asleep_minutes: asleep,
      stage_minutes: st,
      device_model: daysAgo === 7 ? '' : 'Amazfit Balance',
      origin_package: 'com.huami.watch.hmwatchmanager',
      source: 'health_connect',
    }
    r.effective_sleep_at = iso(start + (4 + jitter(daysAgo + 5, 10)) * MIN)
    r.effective_duration_minutes = asleep
    r.effective_latency_minutes = Math.round((Date.parse(r.effective_sleep_at) - medMs) / MIN)
    r.effective_source = 'device'
  }
  return r
}

function tonight(kind, now) {
  const nowMs = now.getTime()
  const open = {
    id: 100,
    medication_at: iso(nowMs - (kind === 'sleeping' ? 95 : 38) * MIN),
    sleep_at: kind === 'sleeping' ? iso(nowMs - 61 * MIN) : null,
    wake_at: null,
    notes: null,
    wake_events: kind === 'sleeping' ? [{ id: 1001, woke_at: iso(nowMs - 22 * MIN), notes: '' }] : [],
    device_session: null,
    sleep_duration_minutes: null,
    effective_sleep_at: kind === 'sleeping' ? iso(nowMs - 61 * MIN) : null,
    effective_duration_minutes: null,
    effective_latency_minutes: kind === 'sleeping' ? 34 : null,
    effective_source: 'manual',
  }
  return open
}

/** The past month, newest night first. */
export function month(now) {
  return Array.from({ length: 30 }, (_, i) => pastNight(i + 1, now))
}

/**
 * The records for one picture: "idle", "medicated", "sleeping" (a month plus tonight in that
 * phase), "empty" (no records) or "medicated-only" (tonight alone).
 */
export function scenario(which, now) {
  switch (which) {
    case 'empty':
      return []
    case 'medicated-only':
      return [tonight('medicated', now)]
    case 'medicated':
    case 'sleeping':
      return [tonight(which, now), ...month(now)]
    default:
      return month(now)
  }
}

/** What a watch would have written into Health Connect for the linked nights of `records`. */
export function watchSessions(records) {
  const order = ['deep', 'light', 'rem', 'awake']
  return records
    .filter((r) => r.device_session)
    .map((r) => {
      const d = r.device_session
      let at = Date.parse(d.start_at) + 5 * MIN
      const stages = order
        .filter((k) => d.stage_minutes[k])
        .map((stage) => {
          const block = { stage, start_at: iso(at), end_at: iso(at + d.stage_minutes[stage] * MIN) }
          at += d.stage_minutes[stage] * MIN
          return block
        })
      return {
        external_id: `look-${r.medication_at}`,
        origin_package: d.origin_package,
        device_model: d.device_model,
        start_at: d.start_at,
        end_at: d.end_at,
        stages,
      }
    })
}

export { tonight }
