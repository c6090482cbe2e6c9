// The one page reload: only after the vault was erased, when the page starts again from nothing.
// Every other change of screen goes through the root's state.

export function reloadPage() {
  window.location.reload();
}
