// The deadline of every wait of the page's tests, unit and end-to-end: a condition still false
// after it is taken for a hang. It lies far beyond what a loaded machine takes to get there; how
// fast a condition comes is measured by the benchmarks, never by a test.
export const HANG_MS = 60_000
// The limit of one test or hook, which may wait for several conditions in turn.
export const TEST_LIMIT_MS = 5 * HANG_MS
