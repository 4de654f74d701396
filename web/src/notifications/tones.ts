import type { NotificationKind } from './watch'

// The tones of new notifications, synthesised with Web Audio: each note one sine oscillator through
// a gain that rises linearly to its peak in 12 ms and falls exponentially to 0.0001 by its end.

export interface Note {
  frequency: number
  // Start offset and duration in seconds.
  offset: number
  duration: number
  peak: number
}

const note = (frequency: number, offset: number, duration: number, peak = 0.06): Note => ({ frequency, offset, duration, peak })

export const TONES: Record<NotificationKind, readonly Note[]> = {
  done: [note(880, 0, 0.18), note(1318.5, 0.11, 0.32)],
  waiting: [note(987.8, 0, 0.16, 0.07), note(987.8, 0.2, 0.22, 0.07)],
  error: [note(392, 0, 0.25), note(311.1, 0.16, 0.35)],
}

const ATTACK = 0.012
const FLOOR = 0.0001
const TAIL = 0.05

// One context for the page, created on the first tone.
let context: AudioContext | null = null

function audio(): AudioContext | null {
  if (context) return context
  const Ctx = typeof window === 'undefined' ? undefined : window.AudioContext
  if (!Ctx) return null
  context = new Ctx()
  return context
}

// Plays a kind's tone; any failure leaves it silent.
export function playTone(kind: NotificationKind): void {
  try {
    const ctx = audio()
    if (!ctx) return
    if (ctx.state === 'suspended') ctx.resume().catch(() => {})
    for (const n of TONES[kind]) {
      const t0 = ctx.currentTime + n.offset
      const osc = ctx.createOscillator()
      const gain = ctx.createGain()
      osc.type = 'sine'
      osc.frequency.value = n.frequency
      gain.gain.setValueAtTime(0, t0)
      gain.gain.linearRampToValueAtTime(n.peak, t0 + ATTACK)
      gain.gain.exponentialRampToValueAtTime(FLOOR, t0 + n.duration)
      osc.connect(gain)
      gain.connect(ctx.destination)
      osc.start(t0)
      osc.stop(t0 + n.duration + TAIL)
    }
  } catch {
    // No tone.
  }
}
