// The page's start-up sequence: once the application's enclave start has finished, ask it what
// state the vault and the session are in, and turn the answers into the root component's state.
// Pure logic over an `invoke(name, args)` function, so that it runs the same in Node's tests.
import { resetVault } from './identity.js';

export const kCannotReachEnclave = 'Cannot reach the enclave: ';

// What `consume_reset_flag` answers for the two launch flags the sequence acts on.
const kFullResetFlag = 'full_reset';
const kVerifyFlag = 'verify';

// A call whose failure the sequence deliberately lets pass: the outcome does not change what the
// window shows next, and the state calls that follow report any real trouble.
async function ignoringFailure(call) {
  try {
    return await call;
  } catch {
    return null;
  }
}

/**
 * Runs the sequence once. Resolves with `{ patch, error, reloaded }`:
 *   patch    the state the answers set (vaultConfigured, unlocked, pinSetUp, installWizard,
 *            identityCheck), as far as the sequence got;
 *   error    null, or "Cannot reach the enclave: {error}" when a state call failed, or "Reset failed:
 *            {error}" when a full reset failed: the window then stays on the starting screen with a retry, and
 *            never offers to create a vault;
 *   reloaded true when a full reset ran and `reload` was called; nothing else ran then.
 * Never rejects.
 */
export async function runStartupSequence(invoke, reload) {
  const patch = {};

  let verify = false;
  const resetFlag = await ignoringFailure(invoke('consume_reset_flag'));
  if (resetFlag === kFullResetFlag) {
    // Reloading would hide that the vault the user asked to erase is still there.
    const failure = await resetVault(invoke);
    if (failure !== null) return { patch, error: failure, reloaded: false };
    reload();
    return { patch, error: null, reloaded: true };
  }
  if (resetFlag === kVerifyFlag) {
    await ignoringFailure(invoke('silent_setup_upgrade'));
    verify = true;
  }

  // A failed first-run or upgrade test counts as "no first run": the sequence goes on.
  const firstRun = (await ignoringFailure(invoke('is_first_run'))) === true;
  if (!firstRun && (await ignoringFailure(invoke('needs_upgrade'))) === true) {
    try {
      await invoke('silent_setup_upgrade');
    } catch {
      // The upgrade could not be done quietly: the installation wizard does it with the user.
      patch.installWizard = true;
    }
  }

  try {
    patch.vaultConfigured = (await invoke('is_enclave_configured')) === true;
    patch.unlocked = (await invoke('is_session_unlocked')) === true;
    patch.pinSetUp = (await invoke('is_pin_setup')) === true;
  } catch (error) {
    return { patch, error: kCannotReachEnclave + error, reloaded: false };
  }

  if (verify) {
    patch.identityCheck = true;
  } else if (firstRun && !patch.vaultConfigured) {
    patch.installWizard = true;
  } else if (!patch.vaultConfigured) {
    await ignoringFailure(invoke('clear_vault_marker'));
  }
  return { patch, error: null, reloaded: false };
}

/**
 * The retry that the starting screen offers after a failed state call: start (or attach to) the
 * enclave again, then run the whole sequence again. Resolves like `runStartupSequence`.
 */
export async function retryStartup(invoke, reload) {
  try {
    await invoke('start_enclave');
  } catch (error) {
    return { patch: {}, error: kCannotReachEnclave + error, reloaded: false };
  }
  return runStartupSequence(invoke, reload);
}

/**
 * Wraps `run` so that it runs at most once, however many triggers arrive (the "enclave-ready" event
 * and a true `is_enclave_startup_done` can both come). The returned function answers whether this
 * call was the one that started it.
 */
export function once(run) {
  let started = false;
  return () => {
    if (started) return false;
    started = true;
    run();
    return true;
  };
}

/** Asks whether the application is in quarantine; a failure counts as no. */
export async function isQuarantined(invoke) {
  return (await ignoringFailure(invoke('get_quarantine_status'))) === true;
}
