import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react'
import { Check } from 'lucide-react'
import { cn } from './cn'
import { keyCaps } from '../keys'

export function badgeText(badge: number): string {
  return badge > 99 ? '99+' : String(badge)
}

export function IconButton({
  label, onClick, children, active, className, badge,
}: {
  label: string
  onClick?: (e: React.MouseEvent<HTMLButtonElement>) => void
  children: ReactNode
  active?: boolean
  className?: string
  badge?: number
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={active}
      onClick={onClick}
      className={cn(
        'relative inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted transition-colors hover:bg-hover hover:text-text',
        active && 'bg-hover text-text',
        className,
      )}
    >
      {children}
      {badge !== undefined && badge > 0 && (
        <span className="absolute -top-0.5 -right-0.5 h-3.5 min-w-3.5 rounded-full bg-accent px-[3px] text-center text-[9px] leading-[14px] font-semibold text-white ring-2 ring-panel">
          {badgeText(badge)}
        </span>
      )}
    </button>
  )
}

const BUTTON_VARIANTS = {
  primary: 'bg-accent text-white hover:brightness-110',
  ghost: 'border border-line text-text hover:bg-hover',
  danger: 'bg-bad/90 text-white hover:bg-bad',
} as const

export function Button({
  variant = 'primary', type = 'button', className, children, ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { ref?: Ref<HTMLButtonElement>; variant?: keyof typeof BUTTON_VARIANTS }) {
  return (
    <button
      type={type}
      className={cn(
        'inline-flex h-8 shrink-0 items-center justify-center gap-1.5 rounded-lg px-3 text-[13px] font-medium transition disabled:cursor-not-allowed disabled:opacity-40',
        BUTTON_VARIANTS[variant],
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  )
}

export interface SegmentOption<T extends string> {
  value: T
  label: ReactNode
}

export function Segmented<T extends string>({
  value, options, onChange, size = 'md',
}: {
  value: T
  options: SegmentOption<T>[]
  onChange: (value: T) => void
  size?: 'md' | 'sm'
}) {
  return (
    <div role="tablist" className="inline-flex rounded-lg border border-line bg-panel p-0.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="tab"
          aria-selected={o.value === value}
          onClick={() => onChange(o.value)}
          className={cn(
            'rounded-md font-medium transition-colors',
            size === 'md' ? 'px-3 py-1 text-[13px]' : 'px-2.5 py-0.5 text-[12px]',
            o.value === value ? 'bg-hover text-text' : 'text-muted hover:text-text',
          )}
        >
          {o.label}
        </button>
      ))}
    </div>
  )
}

export function KeyCap({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <kbd className={cn('inline-flex items-center rounded border border-line bg-raised px-1 font-mono text-[10px] text-muted', className)}>
      {children}
    </kbd>
  )
}

// The key caps of a shortcut given in the macOS form, in the platform's own chord.
export function ShortcutCaps({ shortcut }: { shortcut: string }) {
  return (
    <span className="inline-flex items-center gap-0.5">
      {keyCaps(shortcut).map((cap, i) => (
        <KeyCap key={i}>{cap}</KeyCap>
      ))}
    </span>
  )
}

export function MenuItem({
  onClick, icon, label, hint, selected, danger, disabled,
}: {
  onClick?: () => void
  icon?: ReactNode
  label: ReactNode
  hint?: ReactNode
  selected?: boolean
  danger?: boolean
  disabled?: boolean
}) {
  return (
    <button
      type="button"
      role="menuitem"
      aria-disabled={disabled || undefined}
      onClick={disabled ? undefined : onClick}
      className={cn(
        'flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left text-[13px] hover:bg-hover',
        danger && 'text-bad',
        disabled && 'cursor-not-allowed text-faint hover:bg-transparent',
      )}
    >
      <span className="flex size-4 shrink-0 items-center justify-center text-muted">{icon}</span>
      <span className="min-w-0 flex-1 truncate">{label}</span>
      {hint !== undefined && <span className="shrink-0 text-[11px] text-faint">{hint}</span>}
      {selected && <Check size={14} className="shrink-0 text-accent" aria-hidden="true" />}
    </button>
  )
}

export function MenuSeparator() {
  return <div role="separator" className="-mx-1 my-1 h-px bg-line" />
}

export function MenuSection({ children }: { children: ReactNode }) {
  return <div className="px-2 pt-1.5 pb-1 text-[11px] font-medium text-faint">{children}</div>
}

export function Field({ label, children, hint }: { label: ReactNode; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="block">
      <span className="mb-1.5 block text-[12px] font-medium text-muted">{label}</span>
      {children}
      {hint !== undefined && <span className="mt-1 block text-[11px] text-faint">{hint}</span>}
    </label>
  )
}

// The text input style, for inputs and for buttons that look like one.
export const inputClass =
  'h-9 w-full rounded-lg border border-line bg-raised px-3 text-[13px] text-text outline-none placeholder:text-faint focus:border-accent/60'

export function Switch({
  checked, onChange, disabled, label,
}: {
  checked: boolean
  onChange: (checked: boolean) => void
  disabled?: boolean
  label: string
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cn(
        'relative h-[18px] w-8 shrink-0 rounded-full transition-colors disabled:cursor-not-allowed disabled:opacity-40',
        checked ? 'bg-accent' : 'bg-line-strong',
      )}
    >
      <span
        className={cn(
          'absolute top-0.5 size-3.5 rounded-full bg-white shadow-sm transition-[left]',
          checked ? 'left-4' : 'left-0.5',
        )}
      />
    </button>
  )
}
