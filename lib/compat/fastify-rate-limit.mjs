// ES module face of ratewarden/fastify-rate-limit: the same plugin that require() gives.
import plugin from './fastify-rate-limit.js';

export const { fastifyRateLimit, normalizeIP } = plugin;
export default plugin;
