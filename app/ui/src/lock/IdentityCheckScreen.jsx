// The identity check after a re-installation: the book's ISBN and page numbers, confirmed with the
// daemon; the third wrong answer erases the vault.
import { useState } from 'preact/hooks';
import { invoke } from '../lib/bridge.js';
import { reloadPage } from '../lib/page.js';
import { identityArguments, identityFailure, resetVault, wrongAnswer } from '../lib/identity.js';

const s = {
  area: {
    minHeight: '100vh',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    background: 'var(--btn-primary-bg)',
    padding: '2rem',
    boxSizing: 'border-box',
  },
  card: {
    background: 'var(--surface)',
    borderRadius: '16px',
    padding: '3rem',
    maxWidth: '480px',
    width: '100%',
    boxShadow: 'var(--shadow-lg)',
    boxSizing: 'border-box',
  },
  heading: { fontSize: '2rem', textAlign: 'center', color: 'var(--text)', margin: '0 0 0.5rem' },
  lead: { fontSize: '1rem', textAlign: 'center', color: 'var(--text-dim)', margin: '0 0 2rem' },
  label: { display: 'block', fontWeight: 600, marginBottom: '0.5rem', color: 'var(--text)' },
  input: {
    width: '100%',
    padding: '0.75rem 1rem',
    border: '2px solid var(--border-input)',
    borderRadius: '8px',
    fontSize: '1rem',
    boxSizing: 'border-box',
    background: 'var(--surface)',
    color: 'var(--text)',
  },
  columns: { display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '1rem', margin: '1rem 0' },
  error: {
    background: 'var(--error-bg)',
    border: '1px solid var(--error-border)',
    borderRadius: '8px',
    color: 'var(--error-text)',
    fontSize: '0.9rem',
    padding: '0.75rem',
    marginBottom: '1rem',
  },
  submit: {
    width: '100%',
    padding: '0.85rem',
    border: 'none',
    borderRadius: '8px',
    fontWeight: 600,
    background: 'var(--btn-primary-bg)',
    color: 'var(--btn-primary-text)',
    cursor: 'pointer',
  },
  reset: {
    width: '100%',
    marginTop: '0.75rem',
    padding: '0.75rem',
    background: 'transparent',
    color: 'var(--error-text)',
    border: '2px solid var(--error-border)',
    borderRadius: '8px',
    fontWeight: 600,
    cursor: 'pointer',
  },
};

export function IdentityCheckScreen({ onCompleted }) {
  const [isbn, setIsbn] = useState('');
  const [page1, setPage1] = useState('');
  const [page2, setPage2] = useState('');
  const [error, setError] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [offerReset, setOfferReset] = useState(false);
  const [wrongAnswers, setWrongAnswers] = useState(0);

  // Erases the vault and starts the page again; a failed erase is shown and the page stays.
  const reset = async () => {
    const failure = await resetVault(invoke);
    if (failure === null) reloadPage();
    else setError(failure);
    return failure;
  };

  const onSubmit = async (event) => {
    event.preventDefault();
    setError('');
    const checked = identityArguments(isbn, page1, page2);
    if (checked.error) {
      setError(checked.error);
      return;
    }
    setVerifying(true);
    try {
      if ((await invoke('check_passphrase_identity', checked.args)) === true) {
        setVerifying(false);
        onCompleted();
        return;
      }
      const count = wrongAnswers + 1;
      setWrongAnswers(count);
      const answer = wrongAnswer(count);
      setError(answer.error);
      if (answer.reset) await reset();
    } catch (failure) {
      const shown = identityFailure(failure);
      setError(shown.error);
      if (shown.offerReset) setOfferReset(true);
    }
    setVerifying(false);
  };

  const onReset = async () => {
    setVerifying(true);
    await reset();
    setVerifying(false);
  };

  return (
    <div class="identity-check-screen" style={s.area}>
      <div style={s.card}>
        <h1 style={s.heading}>Verify Your Identity</h1>
        <p style={s.lead}>Re-installation detected. Confirm your book credentials to continue.</p>
        <form onSubmit={onSubmit}>
          <label style={s.label} for="identity-isbn">
            Book ISBN
          </label>
          <input
            id="identity-isbn"
            style={s.input}
            type="text"
            placeholder="e.g. 978-0-14-303943-3"
            value={isbn}
            disabled={verifying}
            onInput={(e) => setIsbn(e.currentTarget.value)}
          />
          <div style={s.columns}>
            <div>
              <label style={s.label} for="identity-page1">
                Page 1
              </label>
              <input
                id="identity-page1"
                style={s.input}
                type="number"
                min={1}
                max={999}
                placeholder="e.g. 42"
                value={page1}
                disabled={verifying}
                onInput={(e) => setPage1(e.currentTarget.value)}
              />
            </div>
            <div>
              <label style={s.label} for="identity-page2">
                Page 2
              </label>
              <input
                id="identity-page2"
                style={s.input}
                type="number"
                min={1}
                max={999}
                placeholder="e.g. 87"
                value={page2}
                disabled={verifying}
                onInput={(e) => setPage2(e.currentTarget.value)}
              />
            </div>
          </div>
          {error && (
            <div class="identity-error" role="alert" style={s.error}>
              {error}
            </div>
          )}
          <button type="submit" style={{ ...s.submit, opacity: verifying ? 0.6 : 1 }} disabled={verifying}>
            {verifying ? 'Verifying...' : 'Verify Identity'}
          </button>
        </form>
        {offerReset && (
          <button type="button" style={s.reset} disabled={verifying} onClick={onReset}>
            Reset to Initialization (vault lost)
          </button>
        )}
      </div>
    </div>
  );
}
