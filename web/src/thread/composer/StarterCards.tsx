import { Bug, Compass, FlaskConical, GitPullRequestDraft, type LucideIcon } from 'lucide-react'
import { useStore } from '../../store'

// The prepared prompts under the start screen's composer. A card sets the mode, then asks the
// composer to replace its text with the prompt.

const CARDS: { title: string; body: string; mode: 'build' | 'plan'; prompt: string; Icon: LucideIcon }[] = [
  {
    title: 'Explain this codebase',
    body: 'A tour of the main parts and how they fit',
    mode: 'plan',
    prompt: 'Give me a tour of this codebase: the main parts, how they fit together, and where I should start reading.',
    Icon: Compass,
  },
  {
    title: 'Review my changes',
    body: 'Check uncommitted work for bugs and risks',
    mode: 'plan',
    prompt: 'Review my uncommitted changes (git diff) for bugs, risky code and missing tests. List the issues by severity.',
    Icon: GitPullRequestDraft,
  },
  { title: 'Fix a bug', body: 'Paste the error or describe what breaks', mode: 'build', prompt: 'Fix this bug: ', Icon: Bug },
  {
    title: 'Add tests',
    body: 'Cover the code that needs it most',
    mode: 'build',
    prompt: 'Find the most important code without tests and add focused tests for it. Run them.',
    Icon: FlaskConical,
  },
]

export function StarterCards() {
  return (
    <div className="grid grid-cols-2 gap-2.5">
      {CARDS.map(({ title, body, mode, prompt, Icon }) => (
        <button
          key={title}
          type="button"
          onClick={() => {
            const s = useStore.getState()
            s.setComposer({ mode })
            s.insertIntoComposer(prompt, true, [])
          }}
          className="flex items-start gap-3 rounded-xl border border-line bg-panel px-3.5 py-3 text-left transition-colors hover:bg-hover"
        >
          <Icon size={16} className="mt-0.5 shrink-0 text-muted" aria-hidden="true" />
          <span className="flex min-w-0 flex-col">
            <span className="text-[13px] font-medium text-text">{title}</span>
            <span className="text-[12px] text-faint">{body}</span>
          </span>
        </button>
      ))}
    </div>
  )
}
