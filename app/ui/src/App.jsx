// The page's root: decides which screen the window shows.
export function App() {
  return <div class="starting-screen">Starting Hollistern…</div>;
}
