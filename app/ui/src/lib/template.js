// Turns a typed sentence into a passphrase template by putting a placeholder in the place of one
// chosen word. Every derived password depends on the template text, so the same sentence and the
// same choice always give the same template.

// A word: one or more ASCII letters, digits, underscores and apostrophes. Any other single
// character that is not white space is a punctuation token of its own.
const kTokenPattern = /[A-Za-z0-9_']+|[^A-Za-z0-9_'\s]/gu;
const kWordPattern = /^[A-Za-z0-9_']+$/;

/** The tokens of a sentence, each `{ text, punctuation }`; none for a blank sentence. */
export function tokenize(sentence) {
  if (String(sentence).trim() === '') return [];
  return Array.from(String(sentence).matchAll(kTokenPattern), ([text]) => ({
    text,
    punctuation: !kWordPattern.test(text),
  }));
}

/**
 * The template: with no chosen token the sentence exactly as typed; else the tokens with the chosen
 * one replaced by "{placeholder}", a single blank after every token but the last unless the next
 * is punctuation, trimmed.
 */
export function buildTemplate(sentence, tokens, chosen, placeholder) {
  if (chosen === null || chosen === undefined) return sentence;
  let text = '';
  tokens.forEach((token, i) => {
    text += i === chosen ? `{${placeholder}}` : token.text;
    const next = tokens[i + 1];
    if (next && !next.punctuation) text += ' ';
  });
  return text.trim();
}

/** Clicking token `index`: the new choice (punctuation cannot be chosen; the chosen one clears). */
export function toggleChoice(tokens, chosen, index) {
  if (tokens[index]?.punctuation !== false) return chosen;
  return chosen === index ? null : index;
}
