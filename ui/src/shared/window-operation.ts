// Window operations (minimize, close) whose failure is logged rather than raised.
import { errorText } from './replies';
import { logged } from './log';

export async function windowOperation(name: string, operation: () => Promise<void>): Promise<boolean> {
  try {
    await operation();
    return true;
  } catch (e) {
    await logged('WINDOW ERROR', `cannot ${name} the window: ${errorText(e)}`);
    return false;
  }
}
