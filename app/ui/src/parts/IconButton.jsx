// A button that shows only an icon: its label is required, becomes its accessible name and is shown
// as the page's own tooltip (never a `title`, whose box outlives the button in the web view).
export function IconButton({ label, class: className = 'btn-icon', type = 'button', children, ...rest }) {
  if (!label) throw new Error('An icon button needs a label');
  return (
    <button type={type} class={className} aria-label={label} data-tooltip={label} {...rest}>
      {children}
    </button>
  );
}
