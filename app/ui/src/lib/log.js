// The one way a background call's failure is heard: nobody is shown it (the conventions keep such
// failures off the screen), so it goes to the console with the name of what failed.

/** A rejection handler for the call `name`: writes "{name} failed: {error}" to the console. */
export function logFailure(name) {
  return (error) => console.error(`${name} failed:`, error);
}
