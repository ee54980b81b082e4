#include "doorbell.h"

#include <stddef.h>

#include "app_common.h"
#include "buttons.h"
#include "console.h"
#include "gateway_connection.h"
#include "http_client.h"
#include "network_status.h"
#include "sms_submit.h"
#include "sntp.h"
#include "station_connect.h"
#include "token_request.h"

extern "C" void SmsDoorBell(void *pvParameters) {
    (void)pvParameters;

    InitializeAppVariables();

    if (ConnectToAP() < 0) {
        // Without the network there is nothing to do until reset, and the buttons stay
        // unarmed. Each turn is a platform call so higher priorities still get the CPU.
        for (;;) {
            osi_TaskYield();
        }
    }

    Button_IF_Init(SendSmsInterruptHandler, SendSmsInterruptHandler);
}

extern "C" void SendSmsInterruptHandler(void) {
    tPushButtonMsg sMsg;
    sMsg.pEntry = PushButtonSmsSend;
    sMsg.pValue = NULL;
    // Interrupt context: never wait. A full queue already holds a run, which rings for
    // this press too; the board reports the press as not taken.
    if (osi_MsgQWrite(&g_PBQueue, &sMsg, OSI_NO_WAIT) != OSI_OK) {
        Button_IF_PressNotTaken();
    }
}

extern "C" void PushButtonHandler(void *pvParameters) {
    (void)pvParameters;
    tPushButtonMsg sMsg;

    for (;;) {
        if (osi_MsgQRead(&g_PBQueue, &sMsg, OSI_WAIT_FOREVER) != OSI_OK) {
            continue;
        }
        sMsg.pEntry(sMsg.pValue);
    }
}

namespace {

// The connection step and its line on failure.
long connectStep(HTTPCli_Handle httpClient) {
    const long lRetVal = ConnectToHTTPServer(httpClient);
    if (lRetVal < 0) {
        Report("ConnectHTTPServer Failed.\n\r");
    }
    return lRetVal;
}

}  // namespace

extern "C" void PushButtonSmsSend(void *pValue) {
    (void)pValue;
    HTTPCli_Struct httpClient;
    long lRetVal = -1;

    Report("\n\r");
    Report("******** Button Pressed Start ********\n\r");

    lRetVal = GetCurrentTime();
    while (lRetVal < 0) {
        Report("Failed to get time from SNTP server. Retrying.\n\r");
        osi_Sleep(DOORBELL_TIME_RETRY_PAUSE_MS);
        lRetVal = GetCurrentTime();
    }

    lRetVal = connectStep(&httpClient);

    // A failed lookup returns before the client object is constructed; nothing may
    // touch it then. Any other failure leaves it constructed, and the later steps fail
    // on it with their own lines.
    if (lRetVal != GET_HOST_IP_FAILED) {
        lRetVal = HTTPGetMethod(&httpClient);
        if (lRetVal < 0) {
            Report("HTTP GET failed.\n\r");
        }

        // A gateway that closes after its token answer (or whose answer could not be
        // read to its end) gets a fresh connection for the SMS; one that was never
        // connected keeps failing on its own lines.
        bool constructed = true;
        if (HTTPCli_isConnected(&httpClient) && !HTTPCli_canSendAgain(&httpClient)) {
            cleanUp(&httpClient);
            lRetVal = connectStep(&httpClient);
            constructed = lRetVal != GET_HOST_IP_FAILED;
        }

        if (constructed) {
            lRetVal = HTTPPostMethod(&httpClient);
            if (lRetVal < 0) {
                Report("HTTP POST failed.\n\r");
            }

            cleanUp(&httpClient);
        }
    }

    Button_IF_EnableInterrupt(kBoardButtonMask);

    Report("\n\r");
    Report("******** Button Pressed End ********\n\r");
}
