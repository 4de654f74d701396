import { useState } from 'react'
import { EngineIcon, cn } from '../kit'
import { engineName, useStore } from '../store'
import type { RateLimitWindow, UsageReport } from '../types'
import {
  barColour, chartGrid, compact, currentWindows, dayText, resetText, weekTotal, windowName, windowsByEngine, type ChartDay,
} from './usage'

// The fill colours of the chart's five levels.
const LEVEL_COLOURS = [
  'var(--line)',
  'color-mix(in srgb, var(--accent) 28%, var(--line))',
  'color-mix(in srgb, var(--accent) 50%, var(--line))',
  'color-mix(in srgb, var(--accent) 74%, var(--line))',
  'var(--accent)',
]

const DATE_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' })

export function WindowRow({ window: w, now }: { window: RateLimitWindow; now: number }) {
  const name = windowName(w.label)
  const rounded = Math.round(w.usedPercent)
  const reset = resetText(w.resetsAt, now)
  const fill = Math.min(100, Math.max(0, w.usedPercent))
  return (
    <div data-window={name}>
      <div className="flex items-baseline gap-2 text-[12px]">
        <span className="text-muted">{name}</span>
        {reset && (
          <span className="text-[11px] text-faint" title={w.resetsAt ? DATE_TIME.format(new Date(w.resetsAt)) : undefined}>
            {reset}
          </span>
        )}
        <span className="ml-auto font-medium tabular-nums">{rounded}%</span>
      </div>
      <div
        role="meter"
        aria-label={`${name} limit used`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={rounded}
        className="relative mt-1.5 h-1 overflow-hidden rounded-full bg-line"
      >
        <span
          className="absolute inset-y-0 left-0 rounded-full"
          style={{ width: `${fill}%`, minWidth: w.usedPercent > 0 ? 3 : 0, background: barColour(w.usedPercent) }}
        />
      </div>
    </div>
  )
}

const ROW_LABELS = ['', 'Mon', '', 'Wed', '', 'Fri', '', '']

export function ActivityChart({ daily }: { daily: UsageReport['daily'] }) {
  const [hover, setHover] = useState<ChartDay | null>(null)
  const { weeks, months } = chartGrid(daily)
  const total = compact(weekTotal(daily))
  const last = daily.at(-1)?.date
  return (
    <section className="mt-4 border-t border-line pt-3.5">
      <div className="flex items-baseline justify-between gap-2 text-[12px]">
        <span className="font-medium">Activity</span>
        <span className="truncate text-muted tabular-nums" data-chart-caption="">
          {hover ? dayText(hover) : `${total} tokens this week`}
        </span>
      </div>
      <div
        role="img"
        aria-label={`Tokens used per day over the last 12 weeks. ${total} this week.`}
        className="mt-2.5 grid gap-[3px]"
        style={{ gridTemplateColumns: `auto repeat(${weeks.length}, minmax(0, 1fr))`, gridTemplateRows: '14px repeat(7, auto)' }}
        onMouseLeave={() => setHover(null)}
      >
        {ROW_LABELS.map((label, row) => (
          <span key={`l${row}`} className="pr-1 text-[10px] leading-none text-faint" style={{ gridColumn: 1, gridRow: row + 1, alignSelf: 'center' }}>
            {label}
          </span>
        ))}
        {months.map((m, i) =>
          m ? (
            <span key={`m${i}`} className="overflow-visible text-[10px] leading-[14px] whitespace-nowrap text-faint" style={{ gridColumn: i + 2, gridRow: 1 }}>
              {m}
            </span>
          ) : null,
        )}
        {weeks.flatMap((week, i) =>
          week.map((day, d) =>
            day ? (
              <span
                key={day.date}
                data-date={day.date}
                data-level={day.level}
                title={dayText(day)}
                onMouseEnter={() => setHover(day)}
                className={cn(
                  'aspect-square rounded-[4px]',
                  hover?.date === day.date ? 'ring-1 ring-text/60' : !hover && day.date === last && 'ring-1 ring-line-strong ring-inset',
                )}
                style={{ gridColumn: i + 2, gridRow: d + 2, background: LEVEL_COLOURS[day.level] }}
              />
            ) : null,
          ),
        )}
      </div>
      <div className="mt-2.5 flex items-center justify-between text-[10.5px] text-faint">
        <span title="Agents you run in terminal panes report their own usage, which Vantrel can’t see.">Counts threads, not terminal panes.</span>
        <span className="flex items-center gap-[3px]">
          <span className="mr-1">Less</span>
          {LEVEL_COLOURS.map((c) => (
            <span key={c} className="size-2 rounded-[2px]" style={{ background: c }} />
          ))}
          <span className="ml-1">More</span>
        </span>
      </div>
    </section>
  )
}

export function UsagePopover({ usage }: { usage: UsageReport }) {
  const engines = useStore((s) => s.engines)
  const now = Date.now()
  const sections = windowsByEngine(currentWindows(usage.limits, now))
  return (
    <div className="p-3">
      <div className="text-[13px] font-semibold">Usage</div>
      {sections.length > 0 ? (
        <div className="mt-3.5 flex flex-col gap-4">
          {sections.map((s) => (
            <section key={s.engine}>
              <div className="flex items-center gap-1.5 text-[12px] font-medium">
                <EngineIcon engine={s.engine} size={13} />
                {engineName(engines, s.engine)}
              </div>
              <div className="mt-2 flex flex-col gap-2.5">
                {s.windows.map((w, i) => (
                  <WindowRow key={i} window={w} now={now} />
                ))}
              </div>
            </section>
          ))}
        </div>
      ) : (
        <div className="mt-2 text-[12px] text-faint">No limits reported yet. They show up after a Claude thread or Codex runs.</div>
      )}
      {usage.daily.length > 0 && <ActivityChart daily={usage.daily} />}
    </div>
  )
}
