// The watch's sleep stages: their keys as the service and the health plugin write them, and
// the name each is shown by, in the order they are drawn.

export const STAGES = [
  ['deep', '深睡'],
  ['rem', 'REM'],
  ['light', '浅睡'],
  ['sleeping', '睡眠'],
  ['awake', '清醒'],
  ['out_of_bed', '离床'],
  ['unknown', '未知'],
] as const

export type StageKey = (typeof STAGES)[number][0]

const LABELS: ReadonlyMap<string, string> = new Map(STAGES)

/** The stage's name, or undefined for a key we do not know. */
export function stageLabel(key: string): string | undefined {
  return LABELS.get(key)
}
