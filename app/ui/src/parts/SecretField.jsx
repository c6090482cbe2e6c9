// A secret shown masked (16 bullets) with a reveal toggle and a copy button.
import { Check, Copy, Eye, EyeOff } from '../icons.js';
import { IconButton } from './IconButton.jsx';

export const kMasked = '••••••••••••••••';

export function SecretField({
  value,
  revealed,
  onReveal,
  copied,
  onCopy,
  class: className = 'password-display',
  what = 'password',
}) {
  return (
    <div class={className}>
      <span class="password-value" aria-label={revealed ? undefined : `Hidden ${what}`}>
        {revealed ? value : kMasked}
      </span>
      <div class="password-actions">
        <IconButton label={revealed ? `Hide ${what}` : `Show ${what}`} aria-pressed={revealed} onClick={onReveal}>
          {revealed ? <EyeOff size={14} /> : <Eye size={14} />}
        </IconButton>
        <IconButton
          label={`Copy ${what} to clipboard`}
          class={copied ? 'btn-icon copied' : 'btn-icon'}
          onClick={onCopy}
        >
          {copied ? <Check size={14} /> : <Copy size={14} />}
        </IconButton>
      </div>
    </div>
  );
}
