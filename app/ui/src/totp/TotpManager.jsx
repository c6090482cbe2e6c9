// The "2FA / MFA" view: every stored TOTP account with its live code and countdown ring, copy on
// click, removal after confirmation. Codes are asked only for the cards in view, within one budget
// for the page's life, and again whenever a card's period (from the wall clock) has moved on, so a
// window that was hidden catches up as soon as it ticks.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Check, Plus, Shield, Trash2 } from '../icons.js';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { ConfirmDialog } from '../parts/ConfirmDialog.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { IconButton } from '../parts/IconButton.jsx';
import {
  accountKey,
  createBudget,
  groupCode,
  kNoCode,
  periodIndex,
  remainingSeconds,
  ringColour,
  ringDash,
} from '../lib/totp.js';
import './totp.css';

// At most this many code requests in any minute, however many accounts are stored or scrolled past.
export const kCodeBudget = createBudget({ limit: 20, windowMs: 60_000, now: () => Date.now() });
const kTickMs = 1000;
const kCopiedMs = 2000;
const kCirclePath = 'M18 2.0845 a 15.9155 15.9155 0 0 1 0 31.831 a 15.9155 15.9155 0 0 1 0 -31.831';

const nowSeconds = () => Date.now() / 1000;

function CountdownRing({ remaining, period }) {
  return (
    <div class="timer-section">
      <div class="circular-progress">
        <svg class="circular-chart" viewBox="0 0 36 36">
          <path class="circle-bg" d={kCirclePath} />
          <path
            class="circle"
            d={kCirclePath}
            stroke-dasharray={ringDash(remaining, period)}
            style={{ stroke: ringColour(remaining, period) }}
          />
        </svg>
        <span class="timer-text">{remaining}s</span>
      </div>
    </div>
  );
}

function AccountCard({ account, code, now, copied, observe, onCopy, onRemove }) {
  const remaining = remainingSeconds(now, account.period);
  return (
    <div class="totp-account-card" data-key={accountKey(account)} ref={observe}>
      <div class="account-header">
        <div class="account-info">
          <div class="account-issuer">{account.issuer}</div>
          <div class="account-name">{account.account}</div>
        </div>
        <IconButton label="Remove account" class="btn-remove" onClick={onRemove}>
          <Trash2 size={14} aria-hidden="true" />
        </IconButton>
      </div>
      <div class="totp-code-section">
        <button
          type="button"
          class={`totp-code${copied ? ' copied' : ''}`}
          data-tooltip="Click to copy"
          aria-label={`Copy code ${groupCode(code)}`}
          onClick={onCopy}
        >
          {groupCode(code)}
        </button>
        <CountdownRing remaining={remaining} period={account.period} />
      </div>
      <div class="account-details">
        <span class="detail-badge">{account.algorithm}</span>
        <span class="detail-badge">{account.digits} digits</span>
        <span class="detail-badge">{account.period}s period</span>
      </div>
      {copied && (
        <div class="copied-indicator" role="status">
          <Check size={12} /> Copied!
        </div>
      )}
    </div>
  );
}

/**
 * Codes for the cards in view: `codes` maps a card's key to { code, index } (the period index it
 * belongs to). `tick()` asks for every card in view whose code is not for its current period.
 */
function useVisibleCodes(accounts) {
  const [codes, setCodes] = useState({});
  const codesRef = useRef(codes);
  const visible = useRef(new Set());
  const inFlight = useRef(new Set());
  const observer = useRef(null);
  const mounted = useRef(true);

  const tick = useCallback(() => {
    const now = nowSeconds();
    for (const account of accounts) {
      const key = accountKey(account);
      const index = periodIndex(now, account.period);
      if (!visible.current.has(key) || inFlight.current.has(key) || codesRef.current[key]?.index === index) continue;
      if (!kCodeBudget.take()) continue;
      inFlight.current.add(key);
      invoke('get_totp_code', { site: account.site, username: account.username })
        .then(
          (code) => (typeof code === 'string' && code ? code : kNoCode),
          () => kNoCode,
        )
        .then((code) => {
          inFlight.current.delete(key);
          if (!mounted.current) return;
          codesRef.current = { ...codesRef.current, [key]: { code, index } };
          setCodes(codesRef.current);
        });
    }
  }, [accounts]);

  // One observer for the view's life; it asks through the latest tick, whatever the list holds now.
  const tickRef = useRef(tick);
  tickRef.current = tick;
  useEffect(() => {
    mounted.current = true;
    observer.current = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const key = entry.target.dataset.key;
        if (entry.isIntersecting) visible.current.add(key);
        else visible.current.delete(key);
      }
      tickRef.current();
    });
    return () => {
      mounted.current = false;
      observer.current.disconnect();
    };
  }, []);

  const observe = useCallback((element) => {
    if (element) observer.current?.observe(element);
  }, []);

  // The code a card shows now: its own period's, else the previous one while the new one is on its
  // way, else none.
  const codeFor = (account, now) => {
    const key = accountKey(account);
    const held = codes[key];
    const index = periodIndex(now, account.period);
    if (held?.index === index) return held.code;
    if (held?.index === index - 1 && inFlight.current.has(key)) return held.code;
    return kNoCode;
  };
  return { tick, observe, codeFor };
}

export function TotpManager({ onAddAccount }) {
  const [accounts, setAccounts] = useState([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [copiedKey, setCopiedKey] = useState(null);
  const [now, setNow] = useState(nowSeconds);
  // The account whose removal waits for the user's answer.
  const [removing, setRemoving] = useState(null);
  const copiedTimer = useRef(null);
  const { tick, observe, codeFor } = useVisibleCodes(accounts);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await invoke('list_totp_accounts');
      setAccounts(Array.isArray(list) ? list : []);
    } catch (e) {
      setAccounts([]);
      setError(e);
    }
    setLoading(false);
  }, []);

  useEffect(() => {
    invoke('update_user_activity').catch(logFailure('update_user_activity'));
    load();
    return () => clearTimeout(copiedTimer.current);
  }, [load]);

  // The ticker while there are cards to count down, and a catch-up as soon as a hidden window is
  // shown again. Without an account nothing changes from one second to the next, so nothing ticks
  // and an idle window is not woken for it.
  const counting = accounts.length > 0;
  useEffect(() => {
    if (!counting) return undefined;
    const onTick = () => {
      setNow(nowSeconds());
      tick();
    };
    // The clock moved on while there was nothing to count.
    setNow(nowSeconds());
    const timer = setInterval(onTick, kTickMs);
    document.addEventListener('visibilitychange', onTick);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onTick);
    };
  }, [counting, tick]);

  const copy = async (account, code) => {
    if (code === kNoCode) return;
    try {
      await navigator.clipboard.writeText(code);
    } catch {
      return; // Nothing was copied, so nothing is marked.
    }
    clearTimeout(copiedTimer.current);
    setCopiedKey(accountKey(account));
    copiedTimer.current = setTimeout(() => setCopiedKey(null), kCopiedMs);
  };

  const remove = async (account) => {
    setRemoving(null);
    try {
      await invoke('remove_totp_config', { site: account.site, username: account.username });
    } catch (e) {
      setError(e);
      return;
    }
    load();
  };

  let body;
  if (loading) {
    body = <div class="loading-message">Loading TOTP accounts...</div>;
  } else if (error !== null) {
    body = (
      <ErrorMessage>
        <span>{error}</span>
        <button type="button" class="btn-primary" onClick={load}>
          Retry
        </button>
      </ErrorMessage>
    );
  } else if (accounts.length === 0) {
    body = (
      <div class="empty-state">
        <div class="empty-icon">
          <Shield size={48} />
        </div>
        <h3>No TOTP Accounts</h3>
        <p>Add your first 2FA account to get started</p>
        <button type="button" class="btn-primary" onClick={onAddAccount}>
          Add Account
        </button>
      </div>
    );
  } else {
    body = (
      <div class="totp-accounts-list">
        {accounts.map((account) => {
          const code = codeFor(account, now);
          return (
            <AccountCard
              key={accountKey(account)}
              account={account}
              code={code}
              now={now}
              copied={copiedKey === accountKey(account)}
              observe={observe}
              onCopy={() => copy(account, code)}
              onRemove={() => setRemoving(account)}
            />
          );
        })}
      </div>
    );
  }

  return (
    <div class="totp-manager">
      {!loading && error === null && (
        <div class="totp-header">
          <button type="button" class="btn-add-account" data-tooltip="Add new TOTP account" onClick={onAddAccount}>
            <Plus size={14} aria-hidden="true" /> Add Account
          </button>
        </div>
      )}
      {body}
      {removing && (
        <ConfirmDialog
          question={`Remove TOTP for ${removing.issuer} (${removing.account})?`}
          action="Remove"
          onConfirm={() => remove(removing)}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}
