// The settings panel's logic: the number fields' fallbacks, the texts of its results, and the sync
// status line.

// What a number field stores when its text is empty or not a number.
export const kNumberFallbacks = Object.freeze({
  inactivity_timeout_minutes: 5,
  pin_attempts_before_lockout: 5,
  lockout_duration_seconds: 30,
  totp_validity_minutes: 15,
});

export const kLoggedOut = Object.freeze({ is_logged_in: false, last_synced: null, pending: false, error: null });

/** A success message begins with "✓"; every other is shown in the error colours. */
export function isSuccessMessage(message) {
  return typeof message === 'string' && message.startsWith('✓');
}

/** The result of "Remove Duplicates" as the panel says it. */
export function dedupMessage({ duplicates_removed: removed, unique_usernames: unique }) {
  if (removed > 0) {
    return `✓ Removed ${removed} duplicate username(s). ${unique} unique username(s) remaining.`;
  }
  return '✓ No duplicates found. Registry is clean!';
}

/** The logged-in status line and its dot colour: an error first, then pending, then the last sync. */
export function syncStatusLine(status) {
  if (status.error) return { text: 'Sync error', colour: 'var(--error-text)' };
  if (status.pending) return { text: 'Syncing...', colour: 'var(--accent-warning)' };
  if (status.last_synced) {
    return { text: `Last synced: ${new Date(status.last_synced).toLocaleString()}`, colour: 'var(--success-text)' };
  }
  return { text: 'Not yet synced', colour: 'var(--success-text)' };
}

/** The registry's [id, name] pairs by id, ascending. */
export function sortedUsernames(registry) {
  const pairs = Array.isArray(registry?.usernames) ? [...registry.usernames] : [];
  return pairs.sort((a, b) => a[0] - b[0]);
}
