// What the page takes from a drag: text and addresses (an address into the generator's site field),
// never files. The web view's drop target offers every drag to the page, so the page refuses a drag
// that carries files itself.

// Whether a drag carries files, as a file manager's drag does.
export function carriesFiles(dataTransfer) {
  return Array.from(dataTransfer?.types ?? []).includes('Files');
}

// Refuses every drag that carries files anywhere under `target`, before any field sees it: no field
// is marked as a drop place, the drop is refused and nothing is loaded.
export function refuseFileDrops(target) {
  const refuse = (event) => {
    if (!carriesFiles(event.dataTransfer)) return;
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = 'none';
  };
  for (const type of ['dragenter', 'dragover', 'drop']) target.addEventListener(type, refuse, true);
}
