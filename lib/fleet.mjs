// ES module face of ratewarden/fleet: the same objects that require() gives.
import fleet from './fleet.js';

export const { redisFleet, natsFleet, FleetStoreError } = fleet;
export default fleet;
