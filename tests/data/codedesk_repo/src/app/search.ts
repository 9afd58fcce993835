import { encode } from '../../lib/utils';

export class Finder {
  find(query: string, limit: number) {
    return this.index.lookup(query);
  }
}

export function rank(hits: string[]) {
  return hits.sort();
}
