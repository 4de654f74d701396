import { useRef, useState, type CSSProperties } from 'react'
import { Brain, Check, ChevronDown, ChevronRight, ChevronsUpDown, CircleCheck } from 'lucide-react'
import { useShallow } from 'zustand/react/shallow'
import { EngineIcon, MenuSection, Popover, cn } from '../../kit'
import { findModel, modelName, useStore } from '../../store'
import type { Model } from '../../types'
import {
  EFFORT_WORDS, agentOrder, agentState, effortFraction, effortLabel, effortLevels, effortOpacity, effortPosition, levelAt,
  levelOffset, modelGroups, sliderMax, stepLevel,
} from './edits'

// The composer's agent, model and effort pickers. Each only calls `setComposer`.

export type PickerSide = 'top' | 'bottom'

export const toolbarButton = (open: boolean) =>
  cn(
    'inline-flex h-8 shrink-0 items-center gap-1.5 rounded-lg px-2 text-muted transition-colors hover:bg-hover hover:text-text',
    open && 'bg-hover text-text',
  )

function Chevron({ open }: { open: boolean }) {
  return <ChevronDown size={12} className={cn('shrink-0 text-faint transition-transform', open && 'rotate-180')} aria-hidden="true" />
}

function useComposerEngine() {
  return useStore(
    useShallow((s) => ({ composer: s.composer, engines: s.engines, descriptor: s.engines.find((e) => e.id === s.composer.engine) })),
  )
}

export function AgentPicker({ side }: { side: PickerSide }) {
  const { composer, engines, descriptor } = useComposerEngine()
  return (
    <Popover
      align="right"
      side={side}
      width={260}
      trigger={(open, toggle) => (
        <button type="button" title="Agent" aria-label="Agent" aria-expanded={open} onClick={toggle} className={toolbarButton(open)}>
          <EngineIcon engine={composer.engine} size={14} />
          <span className="text-[12.5px] font-medium text-text">{descriptor?.name ?? 'Agent'}</span>
          <Chevron open={open} />
        </button>
      )}
    >
      {(close) => (
        <>
          <MenuSection>Agent</MenuSection>
          {agentOrder(engines).map((engine) => {
            const state = agentState(engine)
            const current = engine.id === composer.engine
            return (
              <button
                key={engine.id}
                type="button"
                role="menuitemradio"
                aria-checked={current}
                aria-disabled={!state.choosable || undefined}
                onClick={() => {
                  if (!state.choosable) return
                  if (!current) useStore.getState().setComposer({ engine: engine.id })
                  close()
                }}
                className={cn(
                  'flex w-full items-center gap-2.5 rounded-lg px-2 py-1.5 text-left',
                  state.choosable ? 'hover:bg-hover' : 'cursor-not-allowed opacity-45',
                  current && 'bg-hover',
                )}
              >
                <EngineIcon engine={engine.id} boxed />
                <span className="flex min-w-0 flex-1 flex-col">
                  <span className="truncate text-[13px] font-medium text-text">{engine.name}</span>
                  <span className={cn('truncate text-[11.5px]', state.tone === 'warn' ? 'text-warn' : 'text-faint')}>{state.line}</span>
                </span>
                {current && <CircleCheck size={15} className="shrink-0 text-accent" aria-hidden="true" />}
              </button>
            )
          })}
        </>
      )}
    </Popover>
  )
}

function ModelRow({ model, engine, chosen, isDefault, onChoose }: {
  model: Model
  engine: string
  chosen: boolean
  isDefault: boolean
  onChoose: () => void
}) {
  return (
    <button
      type="button"
      role="menuitemradio"
      aria-checked={chosen}
      onClick={onChoose}
      className={cn('flex w-full items-start gap-2 rounded-lg px-2 py-1.5 text-left hover:bg-hover', chosen && 'bg-hover/60')}
    >
      <span className="mt-0.5">
        <EngineIcon engine={engine} size={13} />
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="flex min-w-0 items-center gap-1.5">
          <span className="truncate text-[13px] text-text">{model.name}</span>
          {isDefault && <span className="shrink-0 text-[11px] text-faint">Default</span>}
          {model.note && (
            <span title={model.note} className="min-w-0 truncate rounded border border-line px-1 text-[10.5px] text-warn">
              {model.note}
            </span>
          )}
        </span>
        {model.description && <span className="truncate text-[11.5px] text-faint">{model.description}</span>}
      </span>
      {chosen && <Check size={14} className="mt-0.5 shrink-0 text-accent" aria-hidden="true" />}
    </button>
  )
}

function ModelList({ close }: { close: () => void }) {
  const { composer, descriptor } = useComposerEngine()
  const chosen = (descriptor && findModel(descriptor.models, composer.model)?.id) ?? composer.model
  const groups = modelGroups(descriptor?.models ?? [], chosen)
  const [moreOpen, setMoreOpen] = useState(groups.moreOpen)
  const row = (model: Model) => (
    <ModelRow
      key={model.id}
      model={model}
      engine={composer.engine}
      chosen={model.id === chosen}
      isDefault={model.id === descriptor?.defaultModel}
      onChoose={() => {
        useStore.getState().setComposer({ model: model.id })
        close()
      }}
    />
  )
  return (
    <>
      <MenuSection>{descriptor ? `${descriptor.name} models` : 'Models'}</MenuSection>
      <div className="max-h-[360px] overflow-y-auto">
        {!descriptor || descriptor.models.length === 0 ? (
          <div className="px-2 py-1.5 text-[12px] text-faint">No models reported.</div>
        ) : (
          <>
            {groups.main.map(row)}
            {groups.more.length > 0 && (
              <button
                type="button"
                aria-expanded={moreOpen}
                onClick={() => setMoreOpen((o) => !o)}
                className="flex w-full items-center gap-1.5 rounded-lg px-2 py-1.5 text-left text-[12.5px] text-muted hover:bg-hover"
              >
                {moreOpen ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
                More models <span className="text-faint">{groups.more.length}</span>
              </button>
            )}
            {moreOpen && groups.more.map(row)}
          </>
        )}
      </div>
    </>
  )
}

export function ModelPicker({ side }: { side: PickerSide }) {
  const { composer, engines, descriptor } = useComposerEngine()
  const name = (descriptor && findModel(descriptor.models, composer.model)?.name) ?? modelName(engines, composer.engine, composer.model)
  return (
    <Popover
      align="right"
      side={side}
      width={300}
      trigger={(open, toggle) => (
        <button type="button" title="Model" aria-label="Model" aria-expanded={open} onClick={toggle} className={toolbarButton(open)}>
          <EngineIcon engine={composer.engine} size={14} />
          <span className="max-w-[160px] truncate text-[12.5px]">{name}</span>
          <Chevron open={open} />
        </button>
      )}
    >
      {(close) => <ModelList close={close} />}
    </Popover>
  )
}

function BrainIcon({ fraction, size }: { fraction: number; size: number }) {
  return <Brain size={size} className="shrink-0 text-accent" style={{ opacity: effortOpacity(fraction) }} aria-hidden="true" />
}

function EffortSlider({ levels, effort }: { levels: string[]; effort: string }) {
  const track = useRef<HTMLDivElement>(null)
  const [width, setWidth] = useState(280)
  const n = levels.length
  const position = effortPosition(levels, effort)
  const choose = (level: string | undefined) => {
    if (level !== undefined && level !== useStore.getState().composer.effort) useStore.getState().setComposer({ effort: level })
  }
  const fromPointer = (x: number) => {
    const rect = track.current?.getBoundingClientRect()
    if (rect) choose(levelAt(levels, x, rect.left, rect.width))
  }
  const measure = (el: HTMLDivElement | null) => {
    track.current = el
    if (el && el.clientWidth > 0 && el.clientWidth !== width) setWidth(el.clientWidth)
  }
  const thumb = levelOffset(position, n, width)
  return (
    <div className="mt-4">
      <div
        ref={measure}
        role="slider"
        tabIndex={0}
        aria-label="Reasoning effort"
        aria-valuemin={0}
        aria-valuemax={sliderMax(n)}
        aria-valuenow={position}
        aria-valuetext={effortLabel(effort)}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId)
          fromPointer(e.clientX)
        }}
        onPointerMove={(e) => {
          if (e.buttons & 1) fromPointer(e.clientX)
        }}
        onKeyDown={(e) => {
          const step = e.key === 'ArrowRight' || e.key === 'ArrowUp' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowDown' ? -1 : 0
          if (step === 0) return
          e.preventDefault()
          choose(stepLevel(levels, effort, step))
        }}
        className="relative h-6 cursor-pointer touch-none rounded-full bg-hover outline-none focus-visible:ring-2 focus-visible:ring-accent/50"
      >
        <div className="absolute inset-y-0 left-0 rounded-full bg-accent transition-[width] duration-150" style={{ width: thumb + 12 }} />
        {levels.map((level, i) => (
          <span
            key={level}
            className={cn('absolute top-1/2 size-1.5 -translate-1/2 rounded-full', i <= position ? 'bg-white/70' : 'bg-faint')}
            style={{ left: levelOffset(i, n, width) }}
          />
        ))}
        <span
          className="absolute top-1/2 size-[22px] -translate-1/2 rounded-full bg-white shadow-md transition-[left] duration-150"
          style={{ left: thumb }}
        />
      </div>
      <div className="relative mt-2 h-4 text-[11.5px]">
        {levels.map((level, i) => {
          const first = i === 0
          const last = i === n - 1 && n > 1
          const current = i === position
          if (!first && !last && !current) return null
          const place: CSSProperties = current
            ? { left: levelOffset(i, n, width), transform: 'translateX(-50%)' }
            : first
              ? { left: 0 }
              : { right: 0 }
          return (
            <button
              key={level}
              type="button"
              tabIndex={-1}
              onClick={() => choose(level)}
              className={cn('absolute top-0 whitespace-nowrap', current ? 'font-semibold text-text' : 'text-faint hover:text-text')}
              style={place}
            >
              {effortLabel(level)}
            </button>
          )
        })}
      </div>
    </div>
  )
}

export function EffortPicker({ side }: { side: PickerSide }) {
  const { composer, descriptor } = useComposerEngine()
  const levels = effortLevels(descriptor)
  const fraction = effortFraction(effortPosition(levels, composer.effort), levels.length)
  return (
    <Popover
      align="right"
      side={side}
      width={300}
      className="p-2.5"
      trigger={(open, toggle) => (
        <button
          type="button"
          title="Reasoning effort"
          aria-label="Reasoning effort"
          aria-expanded={open}
          onClick={toggle}
          className={toolbarButton(open)}
        >
          <BrainIcon fraction={fraction} size={14} />
          <span className="text-[12.5px] font-medium text-text">{effortLabel(composer.effort)}</span>
          <ChevronsUpDown size={12} className="shrink-0 text-faint" aria-hidden="true" />
        </button>
      )}
    >
      {() => (
        <>
          <div className="flex items-start gap-3">
            <div className="min-w-0 flex-1">
              <div className="text-[13.5px] font-semibold text-text">Reasoning effort</div>
              <div className="text-[12px] text-muted">{EFFORT_WORDS[composer.effort]?.description ?? ''}</div>
            </div>
            <span className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-accent-soft">
              <BrainIcon fraction={fraction} size={16} />
            </span>
          </div>
          <EffortSlider levels={levels} effort={composer.effort} />
        </>
      )}
    </Popover>
  )
}
