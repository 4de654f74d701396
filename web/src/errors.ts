// The text of a failure as the page shows it: an Error's message, else the value as text.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// A request the server answered with a failure: the server's error text and the answer's status.
// The page decides on the status; the text is only shown.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'ApiError'
  }
}

// Whether `e` is the server's answer with `status`.
export function hasStatus(e: unknown, status: number): boolean {
  return e instanceof ApiError && e.status === status
}
