// The passkey views' logic: credential identity, the account a sign request uses, the request's
// remaining time, the approval's arguments, and the manager's grouping by relying party.

/** A credential's key: its byte values joined by ",". */
export function credentialKey(id) {
  return Array.isArray(id) ? id.join(',') : '';
}

/** Whether two credential ids (arrays of byte values) hold the same bytes. */
export function sameCredential(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((byte, i) => byte === b[i]);
}

const hasBytes = (id) => Array.isArray(id) && id.length > 0;

/**
 * The stored credential a sign request uses: the one it names, else the relying party's active one,
 * else the first; none without candidates. `activeId()` is asked only when it decides.
 */
export async function chooseAccount(candidates, namedId, activeId) {
  if (!Array.isArray(candidates) || candidates.length === 0) return null;
  if (hasBytes(namedId)) {
    const named = candidates.find((c) => sameCredential(c.credential_id, namedId));
    if (named) return named;
  }
  const active = await activeId();
  if (hasBytes(active)) {
    const chosen = candidates.find((c) => sameCredential(c.credential_id, active));
    if (chosen) return chosen;
  }
  return candidates[0];
}

/** "1:15" for a request 75 s before `expiresAt` (seconds since the epoch); never below "0:00". */
export function remainingTime(expiresAt, nowSeconds) {
  const left = Math.max(0, Math.floor(expiresAt - Math.floor(nowSeconds)));
  return `${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}

/** The approval command and its arguments; the PIN and the credential only when there are any. */
export function approval(request, account, pin) {
  const args = { requestId: request.request_id };
  if (request.request_type === 'create') {
    if (pin) args.pin = pin;
    return { command: 'approve_passkey_creation', args };
  }
  if (account) args.credentialId = account.credential_id;
  if (pin) args.pin = pin;
  return { command: 'approve_passkey_authentication', args };
}

/** The first 8 bytes of a credential id as lower-case hexadecimal, then "…". */
export function credentialPrefix(id) {
  return `${(id ?? [])
    .slice(0, 8)
    .map((byte) => byte.toString(16).padStart(2, '0'))
    .join('')}…`;
}

/** Credentials grouped by relying party, in the order each party first appears. */
export function groupByRelyingParty(credentials) {
  const groups = new Map();
  for (const credential of credentials) {
    if (!groups.has(credential.rp_id)) groups.set(credential.rp_id, []);
    groups.get(credential.rp_id).push(credential);
  }
  return [...groups].map(([rpId, list]) => ({ rpId, site: list[0].site ?? '', credentials: list }));
}

/** The user names to show: the display name only when present and different from the username. */
export function displayNames({ username, user_display_name: displayName }) {
  return { username: username ?? '', displayName: displayName && displayName !== username ? displayName : null };
}
