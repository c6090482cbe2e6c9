// The application's answers for an ordinary start: a configured vault, an unlocked session with a
// PIN, no launch flag, nothing pending. Tests override the answers their case is about.
export const kOrdinaryAnswers = {
  get_quarantine_status: { value: false },
  is_enclave_startup_done: { value: true },
  consume_reset_flag: { value: null },
  reset_to_initialization: { value: null },
  silent_setup_upgrade: { value: null },
  is_first_run: { value: false },
  needs_upgrade: { value: false },
  is_enclave_configured: { value: true },
  is_session_unlocked: { value: true },
  is_pin_setup: { value: true },
  clear_vault_marker: { value: null },
  start_enclave: { value: null },
  get_session_settings: { value: { opaque_background: true } },
  load_verification_photo: { value: null },
  get_time_until_lock: { value: 600 },
  update_user_activity: { value: null },
  keep_window_open: { value: null },
  lock_session: { value: null },
};
