// The lock screen: six digit boxes for the PIN, the verification photo, and the passphrase form
// when the daemon asks for it (TPM activation, no PIN unlock, or a blocked PIN).
import { useEffect, useRef, useState } from 'preact/hooks';
import { CanvasImage } from '../parts/CanvasImage.jsx';
import { ErrorMessage } from '../parts/ErrorMessage.jsx';
import { kPassphrasePlaceholder } from '../setup/texts.js';
import { Lock } from '../icons.js';
import { invoke } from '../lib/bridge.js';
import { logFailure } from '../lib/log.js';
import { photoDataUrl, photoDate } from '../lib/photo.js';
import {
  backspaceFocus,
  countWords,
  emptyDigits,
  isComplete,
  kExamplePin,
  kInvalidPin,
  kMinimumPassphraseWords,
  kPassphraseHeadings,
  pasteDigits,
  pinFailure,
  PassphraseReason,
  typeDigit,
} from '../lib/pin.js';
import './lock.css';

// Lets the last digit appear before the check starts.
const kSubmitDelayMs = 50;
const kPhotoSize = 80;

const kPassphraseTexts = {
  [PassphraseReason.tpm]: {
    body: 'This device has TPM storage. Enter your Diceware passphrase once to activate it.',
    button: 'Activate TPM & Unlock',
    busy: 'Activating...',
  },
  [PassphraseReason.notSetUp]: {
    body: 'Enter your Diceware passphrase to unlock.',
    button: 'Unlock',
    busy: 'Unlocking...',
  },
};
kPassphraseTexts[PassphraseReason.blocked] = kPassphraseTexts[PassphraseReason.notSetUp];

// The six digit boxes.
function PinGrid({ digits, mask, error, verifying, boxes, onInput, onKeyDown, onPaste }) {
  return (
    <div class="pin-input-grid" onPaste={onPaste}>
      {digits.map((digit, i) => (
        <input
          key={i}
          ref={(el) => (boxes.current[i] = el)}
          class={error ? 'pin-digit error' : 'pin-digit'}
          type={mask ? 'password' : 'text'}
          inputMode="numeric"
          maxLength={1}
          autocomplete="off"
          value={digit}
          disabled={verifying}
          aria-label={`PIN digit ${i + 1}`}
          onInput={(event) => onInput(i, event)}
          onKeyDown={(event) => onKeyDown(i, event)}
        />
      ))}
    </div>
  );
}

// The passphrase form, when the daemon wants the passphrase instead of the PIN.
function PassphraseCard({ reason, passphrase, verifying, ready, onPassphrase, onSubmit }) {
  const texts = kPassphraseTexts[reason];
  return (
    <div class="pin-entry-modal passphrase-card">
      <h2 class="passphrase-card-title">{kPassphraseHeadings[reason]}</h2>
      <p class="passphrase-card-text">{texts.body}</p>
      <form onSubmit={onSubmit}>
        <input
          class="passphrase-input"
          aria-label="Diceware passphrase"
          type="text"
          placeholder={kPassphrasePlaceholder}
          autocomplete="off"
          spellcheck={false}
          disabled={verifying}
          value={passphrase}
          onInput={(event) => onPassphrase(event.currentTarget.value)}
        />
        <button type="submit" class="setup-action-button" disabled={!ready}>
          {verifying ? texts.busy : texts.button}
        </button>
      </form>
    </div>
  );
}

export function PinEntryScreen({ onUnlocked }) {
  const [digits, setDigits] = useState(emptyDigits);
  const [error, setError] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [mask, setMask] = useState(false);
  const [photo, setPhoto] = useState(null);
  const [passphraseReason, setPassphraseReason] = useState(null);
  const [passphrase, setPassphrase] = useState('');
  const boxes = useRef([]);
  const submitTimer = useRef(null);
  const focusBox = (i) => boxes.current[i]?.focus();

  useEffect(() => {
    invoke('get_session_settings')
      .then((settings) => setMask(settings?.mask_pin_entry === true))
      .catch(logFailure('get_session_settings')); // The digits stay visible.
    invoke('load_verification_photo')
      .then((bytes) => setPhoto(photoDataUrl(bytes)))
      .catch(logFailure('load_verification_photo')); // No photo.
    focusBox(0);
    return () => clearTimeout(submitTimer.current);
  }, []);

  // A pending focus move, applied once the boxes are enabled again.
  const pendingFocus = useRef(null);
  useEffect(() => {
    if (pendingFocus.current === null || verifying) return;
    focusBox(pendingFocus.current);
    pendingFocus.current = null;
  });

  const submit = async (pin) => {
    setVerifying(true);
    setError('');
    try {
      if ((await invoke('validate_pin', { pin })) === true) {
        setVerifying(false);
        onUnlocked();
        return;
      }
      setError(kInvalidPin);
    } catch (failure) {
      const shown = pinFailure(failure);
      setError(shown.error);
      if (shown.passphrase) setPassphraseReason(shown.passphrase);
    }
    setDigits(emptyDigits());
    pendingFocus.current = 0;
    setVerifying(false);
  };

  const onInput = (index, event) => {
    const typed = typeDigit(digits, index, event.currentTarget.value);
    if (!typed) {
      event.currentTarget.value = digits[index];
      return;
    }
    setDigits(typed.digits);
    setError('');
    if (typed.focus !== null) focusBox(typed.focus);
    if (typed.submit) {
      clearTimeout(submitTimer.current);
      submitTimer.current = setTimeout(() => submit(typed.digits.join('')), kSubmitDelayMs);
    }
  };

  const onKeyDown = (index, event) => {
    if (event.key === 'Backspace') {
      const previous = backspaceFocus(digits, index);
      if (previous !== null) focusBox(previous);
    } else if (event.key === 'Enter' && isComplete(digits) && !verifying) {
      submit(digits.join(''));
    }
  };

  const onPaste = (event) => {
    event.preventDefault();
    const pasted = pasteDigits(digits, event.clipboardData?.getData('text') ?? '');
    setDigits(pasted.digits);
    focusBox(pasted.focus);
  };

  const passphraseReady = countWords(passphrase) >= kMinimumPassphraseWords && !verifying;
  const onPassphrase = async (event) => {
    event.preventDefault();
    if (!passphraseReady) return;
    setVerifying(true);
    setError('');
    try {
      await invoke('unlock_session', { pepper: passphrase.trim() });
      setVerifying(false);
      onUnlocked();
    } catch (failure) {
      setError(String(failure));
      setVerifying(false);
    }
  };

  return (
    <div class="pin-entry-screen">
      <div class="pin-entry-modal">
        {photo && (
          <div class="lock-verification-photo">
            <div class="verification-photo-wrapper">
              <CanvasImage src={photo} width={kPhotoSize} height={kPhotoSize} className="lock-photo" />
              <span class="verification-photo-date">{photoDate(new Date())}</span>
            </div>
          </div>
        )}
        <h1>
          <Lock size={18} class="heading-icon" /> Hollistern Locked
        </h1>
        <p class="subtitle">Enter your 6-digit PIN to unlock</p>
        <PinGrid
          digits={digits}
          mask={mask}
          error={error}
          verifying={verifying}
          boxes={boxes}
          onInput={onInput}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <ErrorMessage>{error}</ErrorMessage>
        {verifying && <div class="loading-message">Verifying...</div>}
        {!passphraseReason && (
          <p class="hint-text">
            PIN is your two page numbers from setup
            <br />
            (e.g., page {kExamplePin.slice(0, 3)} + page {kExamplePin.slice(4)} = {kExamplePin})
          </p>
        )}
      </div>
      {passphraseReason && (
        <PassphraseCard
          reason={passphraseReason}
          passphrase={passphrase}
          verifying={verifying}
          ready={passphraseReady}
          onPassphrase={setPassphrase}
          onSubmit={onPassphrase}
        />
      )}
    </div>
  );
}
