// The application's logo mark: six bars on a dark rounded tile, the accent bars in `--accent`.
// Decorative: hidden from assistive technology.
export function LogoMark({ size = 20, className }: { size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="100 100 824 824" aria-hidden="true" className={className}>
      <rect x="114" y="114" width="796" height="796" rx="171" fill="#1b1b20" stroke="#fff" strokeOpacity="0.14" strokeWidth="28" />
      <rect x="352" y="342" width="70" height="332" rx="14" fill="#f4f4f6" />
      <rect x="482" y="342" width="70" height="332" rx="14" fill="#f4f4f6" />
      <rect x="286" y="408" width="332" height="70" rx="14" fill="#f4f4f6" />
      <rect x="286" y="538" width="332" height="70" rx="14" fill="#f4f4f6" />
      <rect x="668" y="342" width="70" height="222" rx="14" className="fill-accent" />
      <rect x="668" y="604" width="70" height="70" rx="14" className="fill-accent" />
    </svg>
  )
}
