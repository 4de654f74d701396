// Rules of preset seats shared by the preset editor and its summaries.

export const MAX_COPIES = 6

// The copies of an agent seat from the field's text: its whole part limited to 1…6; an empty entry,
// zero or anything not a number gives 1.
export function parseCopies(text: string): number {
  const n = Math.trunc(Number(text.trim()))
  if (text.trim() === '' || !Number.isFinite(n) || n < 1) return 1
  return Math.min(n, MAX_COPIES)
}
