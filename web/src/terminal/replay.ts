// The output of one terminal connection on its way into the widget. The first output frame of a
// connection is the replay of the saved scrollback: the queries in it (device attributes, colour
// queries, mode and cursor position requests) were asked of another screen, often by a process
// that has ended since. What the widget answers while it parses the replay is dropped, so none of
// it reaches the running process as typed input; answers to queries in later, live output pass.
// The widget parses a written text in one go, so the gate is closed from the replay's arrival
// until the widget reports it parsed; keys typed within that moment are dropped with the answers.
export type Write = (text: string, parsed?: () => void) => void

export class ReplayGate {
  private state: 'waiting' | 'replaying' | 'live' = 'waiting'

  // Writes one output frame with `write`, which calls `parsed` once the widget parsed the text.
  output(text: string, write: Write): void {
    if (this.state !== 'waiting') return write(text)
    this.state = 'replaying'
    write(text, () => {
      this.state = 'live'
    })
  }

  // Whether what the widget produces now is sent to the process.
  get passes(): boolean {
    return this.state !== 'replaying'
  }
}
