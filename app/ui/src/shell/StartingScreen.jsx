// Shown while the start-up sequence has not finished; after a failed state call it says that the
// enclave cannot be reached and offers to try again (the spinner turns again while it does).

export function StartingScreen({ error, retrying, onRetry }) {
  const waiting = !error || retrying;
  return (
    <div class="starting-screen">
      <div class="starting-progress">
        {waiting && <div class="starting-spinner" />}
        <div class="starting-text">Starting Hollistern…</div>
      </div>
      {error && (
        <div class="starting-error">
          <div class="error-message" role="alert">
            {error}
          </div>
          <button type="button" class="btn-primary" disabled={retrying} onClick={onRetry}>
            Retry
          </button>
        </div>
      )}
    </div>
  );
}
