// ES module face of the package: the same objects that require() gives.
import entry from './index.js';

export const { RateWarden } = entry;
export default entry;
