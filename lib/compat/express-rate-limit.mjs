// ES module face of ratewarden/express-rate-limit: the same functions that require() gives.
import face from './express-rate-limit.js';

export const { rateLimit, ipKeyGenerator } = face;
export default face;
