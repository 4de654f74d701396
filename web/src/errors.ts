// The text of a failure as the page shows it: an Error's message, else the value as text.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}
