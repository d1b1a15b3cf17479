// Who is logged in, and which page is shown now.
export const session = { me: null, generation: 0 };

export const can = {
  operate: () => Boolean(session.me && session.me.role !== 'viewer'),
  administer: () => Boolean(session.me && session.me.role === 'administrator'),
};

// Whether the page that asked is still the one shown (answers for a page left are dropped).
export function current(g) { return g === session.generation; }
