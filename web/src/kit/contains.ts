// Whether a text, lower-cased, contains `q`, a lower-cased query: what
// `text.toLowerCase().includes(q)` answers, without a lower-cased copy of each text, for filters
// that read tens of thousands of labels per key. An ASCII text is searched with a pattern that
// ignores case, which matches exactly where its lower-cased copy contains `q` (ASCII letters
// fold among themselves only); any other text is lower-cased, since lower-casing it may change
// its length or give ASCII letters ("İ", the Kelvin sign).
export function lowerContains(q: string): (text: string) => boolean {
  const pattern = new RegExp(q.replace(/[\\^$.*+?()[\]{}|/-]/g, '\\$&'), 'i')
  return (text) => (NON_ASCII.test(text) ? text.toLowerCase().includes(q) : pattern.test(text))
}

const NON_ASCII = /[^\x00-\x7f]/
