#include "version/update_decision.h"

#include "package/update_package.h"

// Placeholder until the decision is built: every package is accepted.
int UPDATE_CheckUpdateValid(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                            char *pszCompatList, uint32_t *pulImageCrc)
{
    (void)ForceFlag;
    (void)CheckFlag;
    (void)UpdateType;
    (void)pszCompatList;
    UPDATE_HEAD_FIELDS_S stFields{};
    UPDATE_SplitHead(pszHead, &stFields);
    *pulImageCrc = stFields.ulCrc;
    return 0;
}

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType)
{
    (void)pszCompatList;
    (void)pszBoardType;
    return 0;
}

int UPDATE_NeedCopyModel(void)
{
    return 0;
}
